// The blank-window guard for the NVIDIA driver, and the page painted on the processor.
#include "shell/env_guard.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace shell {

bool nvidia_driver_in_use() {
  struct stat st {};
  return ::stat("/proc/driver/nvidia/version", &st) == 0 || ::stat("/sys/module/nvidia_drm", &st) == 0;
}

bool should_disable_dmabuf(bool nvidia_in_use, bool user_has_setting) { return nvidia_in_use && !user_has_setting; }

void apply_dmabuf_guard() {
  if (should_disable_dmabuf(nvidia_driver_in_use(), std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr)) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
}

void apply_cpu_painting() { ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0); }

}  // namespace shell
