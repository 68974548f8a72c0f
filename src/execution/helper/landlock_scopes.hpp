// Which Landlock scopes the command helper asks for, as a function of the kernel's ABI version.
#pragma once

#include <cstdint>

namespace execution::helper {

inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
inline constexpr std::uint64_t kScopeSignal = 1ull << 1;
// The first ABI version with scopes.
inline constexpr long kFirstScopedAbi = 6;

// Both scopes where the ABI has them; none on older kernels (or none at all, a negative answer).
constexpr std::uint64_t landlock_scopes_for_abi(long abi) {
  return abi >= kFirstScopedAbi ? (kScopeAbstractUnixSocket | kScopeSignal) : 0;
}

}  // namespace execution::helper
