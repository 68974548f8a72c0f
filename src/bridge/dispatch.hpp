// The door of the durable path: one "operation_dispatch" envelope is checked, admitted to its
// workspace, given its trust context and resource claim, and handed to the journal; a new
// operation then runs in a task of its own, a repeated one is answered from the journal.
//
// How the session calls it: for each incoming "operation_dispatch" frame, from its own loop,
//     bridge::dispatch_operation(app, envelope, outbound);
// with the AppHandle the application built (app/bridge_host.hpp) and the Outbound that puts a
// compact JSON text on this session's queue. It returns as soon as the first answer ("error",
// "operation_accepted" or, for a finished repeat, "operation_terminal") is queued; a new
// operation's "operation_state" messages and its "operation_terminal" follow later through the
// same Outbound, from the operation's task on `app.runtime`. Nothing here ends the session.
// "operation_control" cancel goes to `app.coordinator()->request_cancel(id)`.
#pragma once

#include "bridge/app_handle.hpp"
#include "bridge/outbound.hpp"
#include "util/json.hpp"

namespace bridge {

inline constexpr const char* kStorageUnavailableCode = "OPERATION_STORAGE_UNAVAILABLE";
inline constexpr const char* kAcceptRejectedCode = "OPERATION_ACCEPT_REJECTED";

void dispatch_operation(const AppHandle& app, const util::Json& envelope, const Outbound& outbound);
// The same for an envelope read with the field-ordered strict reader.
void dispatch_operation(const AppHandle& app, const util::OrderedJson& envelope, const Outbound& outbound);

}  // namespace bridge
