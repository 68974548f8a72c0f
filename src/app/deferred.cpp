// Placeholder for the connection task: a plain refusal, nothing claimed or stored.
#include "app/deferred.hpp"

namespace commands::deferred {

bool connection_task_available() { return false; }

void spawn_connection_task(Context&, std::string, runtime::StopReceiver) {}

}  // namespace commands::deferred
