// The commit boundary of one file-changing operation: a cancel may stop the change only before
// its first write has begun. One byte, changed only by compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace mutation {

inline constexpr std::string_view kCancelledBeforeCommit =
    "MUTATION_CANCELLED_BEFORE_COMMIT: Operation was cancelled before the mutation commit boundary";
inline constexpr std::string_view kBoundaryInvalid = "MUTATION_BOUNDARY_INVALID: Unknown mutation commit boundary state";

enum class BoundaryState : std::uint8_t { open = 0, cancelled = 1, committing = 2, committed = 3 };

struct MutationCommitBoundary {
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(BoundaryState::open)};

  static std::shared_ptr<MutationCommitBoundary> make() { return std::make_shared<MutationCommitBoundary>(); }

  BoundaryState current() const { return static_cast<BoundaryState>(state.load(std::memory_order_acquire)); }

  // open -> cancelled; a boundary already committing or committed keeps its state.
  bool cancel() { return swap_from(BoundaryState::open, BoundaryState::cancelled); }

  // open -> committing before the first rename. Committing and committed pass, so a change and its
  // restoration within one operation both go through; cancelled (or a corrupt byte) refuses.
  Result<void> try_begin_commit() {
    for (;;) {
      auto seen = state.load(std::memory_order_acquire);
      switch (static_cast<BoundaryState>(seen)) {
        case BoundaryState::open:
          if (state.compare_exchange_weak(seen, static_cast<std::uint8_t>(BoundaryState::committing),
                                          std::memory_order_acq_rel, std::memory_order_acquire))
            return ok();
          continue;  // changed in between: look again
        case BoundaryState::committing:
        case BoundaryState::committed:
          return ok();
        case BoundaryState::cancelled:
          return fail(std::string(kCancelledBeforeCommit));
      }
      return fail(std::string(kBoundaryInvalid));
    }
  }
  bool begin_commit() { return try_begin_commit().has_value(); }

  // committing -> committed after the rename; any other state is left as it is.
  void mark_committed() { swap_from(BoundaryState::committing, BoundaryState::committed); }

 private:
  bool swap_from(BoundaryState from, BoundaryState to) {
    auto expected = static_cast<std::uint8_t>(from);
    return state.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel,
                                         std::memory_order_acquire);
  }
};

}  // namespace mutation
