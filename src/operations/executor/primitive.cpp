// Primitive journal entries, written through the journal the host hands in.
#include "operations/executor/primitive.hpp"

#include "actions/descriptors.hpp"

namespace operations::executor {

// An empty result means there is nothing to warn about, which covers both an entry that was
// written and one that did not apply. The reply builders then leave out the "journal_warning" key.
std::optional<std::string_view> journal_warning_code(JournalOutcome outcome) {
  switch (outcome) {
    case JournalOutcome::storage_unavailable: return "JOURNAL_STORAGE_UNAVAILABLE";
    case JournalOutcome::write_failed: return "JOURNAL_WRITE_FAILED";
    case JournalOutcome::recorded:
    case JournalOutcome::not_applicable: return std::nullopt;
  }
  return std::nullopt;
}

harness::events::EventKind primitive_event_kind(std::string_view action) {
  using harness::events::EventKind;
  const auto* d = actions::find(action);
  // An action without a descriptor is treated like one whose journal entry is None, and both are
  // recorded as a mutation. A new read-like action therefore needs its journal field set, or its
  // entries carry the wrong kind.
  switch (d ? d->journal : actions::JournalEntry::None) {
    case actions::JournalEntry::Read: return EventKind::Read;
    case actions::JournalEntry::Discovery: return EventKind::Discovery;
    case actions::JournalEntry::Execution: return EventKind::Execution;
    case actions::JournalEntry::Mutation:
    case actions::JournalEntry::None: return EventKind::Mutation;
  }
  return EventKind::Mutation;
}

PrimitiveEvent primitive_event(const Execution& execution, std::string_view action,
                               harness::events::EventStatus status, std::vector<std::string> target_refs,
                               std::string summary) {
  PrimitiveEvent event;
  event.kind = primitive_event_kind(action);
  event.tool_name = std::string(action);
  event.request_id = execution.request_id;
  event.operation_id = execution.operation_id;
  event.status = status;
  event.target_refs = std::move(target_refs);
  event.summary = std::move(summary);
  return event;
}

std::optional<std::string_view> journal_primitive(const Execution& execution, const Admission& admission,
                                                  PrimitiveEvent event) {
  // A host without a journal callback gives no warning, just as a recorded entry does. Otherwise
  // the admission is handed on unexamined and the outcome the callback returns decides the code.
  if (!execution.host.log_primitive) return std::nullopt;
  return journal_warning_code(execution.host.log_primitive(admission, std::move(event)));
}

}  // namespace operations::executor
