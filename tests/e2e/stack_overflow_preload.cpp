// Test-only library that the sanitizer proof preloads into the app (LD_PRELOAD), so that the app
// itself has no crash door in any build. After kOverflowSignal the app's main loop runs a call that
// recurses until the main thread's stack overflows, the way unbounded recursion over page input
// once did (from the main loop, not from inside a signal handler).
#include <csignal>
#include <cstring>
#include <unistd.h>

#include <glib.h>

namespace {

volatile std::sig_atomic_t requested = 0;

__attribute__((noinline)) int dive(unsigned depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth == 0xffffffffu) return 0;  // never reached; keeps the recursion from being "infinite"
  return dive(depth + 1) + frame[0];   // the frame is used after the call: no tail call
}

void on_signal(int) { requested = 1; }

gboolean poll_request(gpointer) {
  if (requested) dive(0);
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void arm() {
  // WebKit's own processes inherit the preload: only the application is armed.
  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  const char* slash = std::strrchr(exe, '/');
  if (std::strcmp(slash ? slash + 1 : exe, "vorlanthe") != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGRTMIN + 8, &action, nullptr);
  g_timeout_add(50, poll_request, nullptr);  // the default main context: the app's main thread
}

}  // namespace
