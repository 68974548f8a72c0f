// Environment set before WebKit starts: for drivers where its defaults show a blank window, and
// how the page is painted.
#pragma once

namespace shell {

// True when the NVIDIA proprietary driver is loaded on this machine.
bool nvidia_driver_in_use();

// WebKit's DMA-BUF renderer shows a blank window with the NVIDIA driver. Disable it only then,
// and only when the user has not chosen a value: elsewhere it is needed (screenshots, speed).
bool should_disable_dmabuf(bool nvidia_in_use, bool user_has_setting);

// Applies the rule above to this process's environment. Call before any WebKit object exists.
void apply_dmabuf_guard();

// The page is one small, mostly still column: painted on the GPU (a software one where the machine
// has none), its web process held about 110 MiB more, the GPU painter's caches and shaders, and
// stayed busy twice as long after loading. Paint on the processor unless the user has chosen.
// Call before any WebKit object exists.
void apply_cpu_painting();

}  // namespace shell
