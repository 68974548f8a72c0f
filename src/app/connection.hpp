// The connection task: keeps one connection to the Worker alive from `connect` until a stop. It
// runs bridge sessions one after another, tells the window of each failure, waits 1, 2, 4, 8 and
// then 15 seconds between attempts (a stop cuts any wait short), and resets the connection at
// its end only while its own stop signal is still the stored one.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "app/ui_port.hpp"
#include "bridge/session.hpp"
#include "runtime/stop_signal.hpp"

namespace commands {
struct Context;
}

namespace connection {

inline constexpr const char* kDisconnectedActivity = "Disconnected";
inline constexpr int kMaxBackoffUnits = 15;

struct Options {
  // One back-off step (a second; tests make it short).
  std::chrono::milliseconds backoff_unit{1000};
  bridge::SessionOptions session{};
};

// The wait after the n-th failed attempt of one connection (n from 1): 1, 2, 4, 8, 15, 15, ...
// units.
int backoff_units(int failures);

// What the sessions of one connection are given of the state, the window and the runtime:
// dispatch, control and commands reach the real journal and executor.
bridge::SessionHost session_host(const commands::Context& context, runtime::StopReceiver stop);

// The task itself (with the context's connection options); it answers nothing, its effects are
// on the state and the events.
boost::asio::awaitable<void> run_connection_task(commands::Context context, std::string token,
                                                 runtime::StopReceiver stop);

}  // namespace connection
