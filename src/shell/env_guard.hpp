// Environment set before WebKit starts, for drivers where its defaults show a blank window.
#pragma once

namespace shell {

// True when the NVIDIA proprietary driver is loaded on this machine.
bool nvidia_driver_in_use();

// WebKit's DMA-BUF renderer shows a blank window with the NVIDIA driver. Disable it only then,
// and only when the user has not chosen a value: elsewhere it is needed (screenshots, speed).
bool should_disable_dmabuf(bool nvidia_in_use, bool user_has_setting);

// Applies the rule above to this process's environment. Call before any WebKit object exists.
void apply_dmabuf_guard();

}  // namespace shell
