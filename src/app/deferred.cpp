// Placeholders for sign-in and the connection task: plain refusals, nothing claimed or stored.
#include "app/deferred.hpp"

namespace commands::deferred {

void start_sign_in(Context&, ui_port::Reply reply) { reply(fail(kSignInUnavailable)); }

void poll_sign_in(Context&, std::string, ui_port::Reply reply) { reply(fail(kSignInUnavailable)); }

bool connection_task_available() { return false; }

void spawn_connection_task(Context&, std::string, state::StopReceiver) {}

}  // namespace commands::deferred
