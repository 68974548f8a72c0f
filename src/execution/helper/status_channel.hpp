// What the runner and the command helper agree on: the descriptors bwrap is handed and the bytes
// the helper writes to the status descriptor. Both sides include it; it needs nothing but C++.
#pragma once

namespace execution::helper {

// The descriptors as bwrap (and the helper after it) holds them; 0, 1 and 2 are the command's.
inline constexpr int kStatusFd = 3;
inline constexpr int kEnvFd = 4;
// The checked program, bound read-only at its path by bwrap, which closes it then.
inline constexpr int kProgramFd = 5;

// Status descriptor protocol: kRunning once the helper runs, then kWaited and the 4-byte wait
// status; kCwdRefused alone when the working directory is not the checked one, kProgramRefused
// alone when the program is not the checked file.
inline constexpr char kRunning = 'R';
inline constexpr char kWaited = 'W';
inline constexpr char kCwdRefused = 'C';
inline constexpr char kProgramRefused = 'X';

}  // namespace execution::helper
