// The platform words the system reports (os, arch, platform), fixed by the build.
#pragma once

namespace platform {

#if defined(__APPLE__)
inline constexpr const char* kOs = "macos";
#else
inline constexpr const char* kOs = "linux";
#endif

#if defined(__aarch64__)
inline constexpr const char* kArch = "aarch64";
#else
inline constexpr const char* kArch = "x86_64";
#endif

// The `platform` word of error details: the operating system's word.
inline constexpr const char* kPlatform = kOs;

}  // namespace platform
