// The journal entry of a primitive file or command action: one event in the journal of the
// workspace the action was admitted to, whatever its outcome. A failed entry never changes the
// action's result: the user sees the full text as an activity, the reply only the bare code.
#pragma once

#include "bridge/admission.hpp"
#include "operations/executor/host.hpp"

namespace bridge {

inline constexpr const char* kJournalStorageUnavailable = "JOURNAL_STORAGE_UNAVAILABLE: Harness database is unavailable";

// Recorded, not applicable (admitted to no workspace: nothing written), or failed with
// storage_unavailable / write_failed. Target references under the workspace root are stored
// relative to it.
operations::executor::JournalOutcome auto_log_primitive_event(const operations::executor::Host& host,
                                                              const OperationAdmission& admission,
                                                              operations::executor::PrimitiveEvent event);

}  // namespace bridge
