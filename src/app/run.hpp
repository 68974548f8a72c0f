// The application's run function: builds the shell, the state and the window, runs until closed.
#pragma once

namespace app {

// Never returns: the process ends when the window is closed, or with an error on a failed start.
[[noreturn]] void run();

}  // namespace app
