// Journal entries of primitive actions.
#include "bridge/primitive_journal.hpp"

#include "harness/store.hpp"

namespace bridge {

using operations::executor::JournalOutcome;

JournalOutcome auto_log_primitive_event(const operations::executor::Host& host, const OperationAdmission& admission,
                                        operations::executor::PrimitiveEvent event) {
  // The outcome returned to the caller does not depend on this: a host without emit_activity loses
  // only the text.
  auto report = [&](const std::string& text) {
    if (host.emit_activity) host.emit_activity("error", text);
  };
  // Tested before the workspace, so an admission with this flag set answers storage_unavailable
  // even when it has no workspace_id, instead of passing as not_applicable.
  if (admission.harness_unavailable) {
    report(kJournalStorageUnavailable);
    return JournalOutcome::storage_unavailable;
  }
  if (!admission.workspace_id) return JournalOutcome::not_applicable;
  // Starting from a failure gives a host without the harness_store callback the same ending as a
  // store that could not be had. A success holding a null pointer is turned into that failure too,
  // since the append below dereferences the pointer.
  Result<std::shared_ptr<harness::HarnessStore>> store = fail("Harness database is unavailable");
  if (host.harness_store) store = host.harness_store();
  if (store && !*store) store = fail("Harness database is unavailable");
  if (!store) {
    report("JOURNAL_STORAGE_UNAVAILABLE: " + store.error());
    return JournalOutcome::storage_unavailable;
  }

  // Has to come before target_refs is moved into the entry; without a workspace_root the
  // references are stored as they came.
  if (admission.workspace_root) {
    for (auto& target : event.target_refs) target = harness::events::to_workspace_relative(target, *admission.workspace_root);
  }
  // The event was passed by value, so its strings can be moved out; the admission is const and is
  // copied from.
  harness::events::NewEvent entry;
  entry.workspace_id = *admission.workspace_id;
  entry.task_id = admission.task_id;
  entry.kind = event.kind;
  entry.tool_name = std::move(event.tool_name);
  entry.request_id = std::move(event.request_id);
  entry.operation_id = std::move(event.operation_id);
  entry.status = event.status;
  entry.target_refs = std::move(event.target_refs);
  entry.change_id = std::move(event.change_id);
  entry.before_sha256 = std::move(event.before_sha256);
  entry.after_sha256 = std::move(event.after_sha256);
  entry.exit_code = event.exit_code;
  entry.duration_ms = event.duration_ms;
  entry.summary = std::move(event.summary);

  auto appended = (*store)->append_event(std::move(entry));
  if (!appended) {
    report("JOURNAL_WRITE_FAILED: Failed to record event: " + appended.error());
    return JournalOutcome::write_failed;
  }
  return JournalOutcome::recorded;
}

}  // namespace bridge
