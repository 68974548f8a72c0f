// The commit boundary of one file-changing operation: a cancel may stop the change only before
// its first write has begun. One byte, changed only by compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace mutation {

inline constexpr std::string_view kCancelledBeforeCommit =
    "MUTATION_CANCELLED_BEFORE_COMMIT: Operation was cancelled before the mutation commit boundary";

enum class BoundaryState : std::uint8_t { open = 0, cancelled = 1, committing = 2, committed = 3 };

struct MutationCommitBoundary {
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(BoundaryState::open)};

  static std::shared_ptr<MutationCommitBoundary> make() { return std::make_shared<MutationCommitBoundary>(); }

  BoundaryState current() const { return static_cast<BoundaryState>(state.load()); }

  // open -> cancelled; a boundary already committing or committed keeps its state.
  bool cancel() { return swap_from(BoundaryState::open, BoundaryState::cancelled); }

  // open -> committing before the first write; false when cancelled. Committing and committed pass.
  bool begin_commit() {
    if (swap_from(BoundaryState::open, BoundaryState::committing)) return true;
    return current() != BoundaryState::cancelled;
  }

  void mark_committed() { state.store(static_cast<std::uint8_t>(BoundaryState::committed)); }

 private:
  bool swap_from(BoundaryState from, BoundaryState to) {
    auto expected = static_cast<std::uint8_t>(from);
    return state.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
  }
};

}  // namespace mutation
