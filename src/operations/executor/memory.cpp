// The memory actions. Each reads all its params, makes its own checks, finds the workspace, passes
// the permission step on the workspace's root and calls the store with the roots read afresh after
// any approval. The store journals the three changes itself, so no primitive entry is written here.
#include "operations/executor/memory.hpp"

#include <functional>

#include "operations/executor/harness_common.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/reply.hpp"
#include "util/text.hpp"

namespace operations::executor {
namespace {

namespace memory = harness::memory;
using harness::workspace::WorkspaceRecord;

// Shared by the actions below, which send these replies before the store is opened or the user is
// asked.
constexpr const char* kWorkspaceRequired = "MISSING_ARGUMENT: 'workspace_id' is required";
constexpr const char* kMemoryIdRequired = "MISSING_ARGUMENT: 'memory_id' is required";

// Turns an absent text into an empty one, so the actions need only test for emptiness and can give
// their own missing-argument reply.
std::string required_text(const Execution& ex, std::string_view key) {
  return params::text(ex.params, key).value_or("");
}

// An unknown category word gives none, just like an absent one, so search_memories and
// list_memories go on without that filter. remember_memory must tell the two apart from a valid
// word and parses it itself.
std::optional<memory::MemoryCategory> category_param(const Execution& ex) {
  auto word = params::text(ex.params, "category");
  return word ? memory::category_from_str(*word) : std::nullopt;
}

// The wording of one action: the waiting text, and what the denial and time-out name.
Wording memory_wording(std::string_view action, std::string waiting, const std::string& subject) {
  // The "{}" in the block text is left in place for the denial text. For recall_memory on w1 the
  // other two read "Denied recall_memory for w1" and "Approval timed out for recall_memory for
  // w1".
  const std::string name(action);
  return harness_wording("Blocked " + name + ": {}", std::move(waiting), "Denied " + name + " for " + subject,
                         "Approval timed out for " + name + " for " + subject);
}

using WordingFor = std::function<Wording(const WorkspaceRecord&)>;
using StoreCall = std::function<Result<util::Json>(const harness::HarnessStore&, const std::vector<std::string>& roots)>;

// The reading actions' texts name only the workspace record's id.
WordingFor workspace_wording(std::string action, std::string waiting_phrase) {
  // The strings are moved into the closure because it is called only after the workspace lookup,
  // when this function's parameters are gone.
  return [action = std::move(action), waiting_phrase = std::move(waiting_phrase)](const WorkspaceRecord& w) {
    return memory_wording(action, "Waiting for approval to " + waiting_phrase + " '" + w.workspace_id + "'",
                          w.workspace_id);
  };
}

// The store's answer as the reply's result, or its error unchanged.
template <class T>
Result<util::Json> as_json(const Result<T>& answer) {
  if (!answer) return fail(answer.error());
  return memory::to_json(*answer);
}

// The common road after the action's own checks: store, workspace, permission, store call.
boost::asio::awaitable<util::Json> run_memory_action(Execution ex, permissions::Capability capability,
                                                     std::string workspace_ref, WordingFor wording_for,
                                                     StoreCall call) {
  // The false asks for store errors with the storage prefix, since no memory action is a retention
  // action.
  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  // The lookup comes before the question because both the wording and the grant scope are taken
  // from the record it finds.
  auto workspace = (*store)->get_workspace(workspace_ref, fresh_effective_roots(ex));
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());
  auto step = co_await ask_on_workspace(ex, capability, *workspace, wording_for(*workspace));
  // Denial, time-out, block and unavailability all end here with the step's own error, before the
  // store call.
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);
  // The roots are computed a second time, since the settings may have changed while the user was
  // deciding; the store gets these and not the earlier ones.
  auto result = call(**store, fresh_effective_roots(ex));
  if (!result) co_return failure_reply(ex.request_id, result.error());
  co_return success_reply(ex.request_id, std::move(*result));
}

}  // namespace

boost::asio::awaitable<util::Json> remember_memory(Execution ex) {
  const std::string workspace_ref = required_text(ex, "workspace_id");
  // The raw word is kept beside the parsed category, for the error reply and for the question to
  // the user.
  const std::string category_word = required_text(ex, "category");
  memory::RememberRequest request;
  request.workspace = workspace_ref;
  request.key = required_text(ex, "key");
  request.content = required_text(ex, "content");
  request.tags = params::text_list(ex.params, "tags");
  // From here to confidence, the optional values are handed to the store unchecked.
  request.task_id = params::text(ex.params, "task_id");
  request.checkpoint_id = params::text(ex.params, "checkpoint_id");
  request.source_event_seq = params::integer(ex.params, "source_event_seq");
  request.confidence = params::real(ex.params, "confidence");

  // The first failing check answers: a request with no params is told about workspace_id and not
  // about key or content.
  if (workspace_ref.empty()) co_return failure_reply(ex.request_id, kWorkspaceRequired);
  const auto category = memory::category_from_str(category_word);
  if (!category)
    co_return failure_reply(ex.request_id, "INVALID_ARGUMENT: Invalid memory category '" + category_word +
                                               "'. Valid categories are: architecture, convention, environment, "
                                               "decision, gotcha, task_lesson, general");
  request.category = *category;
  // Trimming serves the test only: a key of blanks is refused, while " build " goes on with its
  // spaces.
  if (util::trim(request.key).empty()) co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: 'key' is required");
  if (util::trim(request.content).empty())
    co_return failure_reply(ex.request_id, "MISSING_ARGUMENT: 'content' is required");

  // Capturing by reference works because this frame stays suspended in the co_await at the end
  // until run_memory_action is done. Returning that awaitable without awaiting it would leave both
  // closures dangling.
  WordingFor wording = [&](const WorkspaceRecord&) {
    return memory_wording("remember_memory",
                          "Waiting for approval to remember [" + category_word + "] '" + request.key + "'",
                          "'" + request.key + "'");
  };
  // Runs only after permission was given, and completes the request built above just before it
  // goes to the store.
  StoreCall call = [&](const harness::HarnessStore& store, const std::vector<std::string>& roots) -> Result<util::Json> {
    // The provenance is read at the moment of the call, after any wait for the user.
    request.provenance = {ex.host.settings().github_login, ex.acting_account};
    return as_json(store.remember_memory(request, roots));
  };
  // ex is copied and not moved, because the store call still reads the host and the acting account
  // from this frame.
  co_return co_await run_memory_action(ex, permissions::Capability::remember_memory, workspace_ref, wording, call);
}

namespace {

// promote_memory and forget_memory: one memory of one workspace.
boost::asio::awaitable<util::Json> change_memory(Execution ex, permissions::Capability capability,
                                                 std::string_view action, std::string_view verb,
                                                 std::function<Result<memory::MemoryRecord>(
                                                     const harness::HarnessStore&, const std::string& workspace,
                                                     const std::string& memory_id, const std::vector<std::string>&)>
                                                     change) {
  const std::string workspace_ref = required_text(ex, "workspace_id");
  const std::string memory_id = required_text(ex, "memory_id");
  if (workspace_ref.empty()) co_return failure_reply(ex.request_id, kWorkspaceRequired);
  if (memory_id.empty()) co_return failure_reply(ex.request_id, kMemoryIdRequired);
  const std::string name(action);
  const std::string waiting_verb(verb);
  // The question shows the id of the record found, not the reference the caller sent: promoting m1
  // in w1 asks "Waiting for approval to promote memory 'm1' in 'w1'".
  WordingFor wording = [&](const WorkspaceRecord& w) {
    return memory_wording(name,
                          "Waiting for approval to " + waiting_verb + " memory '" + memory_id + "' in '" +
                              w.workspace_id + "'",
                          "'" + memory_id + "'");
  };
  StoreCall call = [&](const harness::HarnessStore& store, const std::vector<std::string>& roots) -> Result<util::Json> {
    // The store gets the caller's reference again with the fresh roots, not the record found
    // before the question.
    return as_json(change(store, workspace_ref, memory_id, roots));
  };
  co_return co_await run_memory_action(ex, capability, workspace_ref, wording, call);
}

}  // namespace

boost::asio::awaitable<util::Json> promote_memory(Execution ex) {
  // A plain function that hands back the coroutine, so its own frame is gone when the work runs.
  // That holds up because the views point to literals and the lambda captures nothing.
  return change_memory(std::move(ex), permissions::Capability::promote_memory, "promote_memory", "promote",
                       [](const harness::HarnessStore& store, const std::string& workspace,
                          const std::string& memory_id, const std::vector<std::string>& roots) {
                         return store.promote_memory(workspace, memory_id, roots);
                       });
}

boost::asio::awaitable<util::Json> forget_memory(Execution ex) {
  // Has to be read before ex is moved away in the call below.
  const auto reason = params::text(ex.params, "reason");
  // The reason is captured by value, since this function has returned by the time the lambda runs.
  // The user is asked to "archive" the memory, while the denial and time-out texts say
  // forget_memory.
  return change_memory(std::move(ex), permissions::Capability::forget_memory, "forget_memory", "archive",
                       [reason](const harness::HarnessStore& store, const std::string& workspace,
                                const std::string& memory_id, const std::vector<std::string>& roots) {
                         return store.forget_memory(workspace, memory_id, reason, roots);
                       });
}

boost::asio::awaitable<util::Json> recall_memory(Execution ex) {
  const std::string workspace_ref = required_text(ex, "workspace_id");
  // Kept optional, unlike workspace_id, because its absence selects the lookup by category and
  // key.
  const auto memory_id = params::text(ex.params, "memory_id");
  const auto category = category_param(ex);
  const auto key = params::text(ex.params, "key");
  if (workspace_ref.empty()) co_return failure_reply(ex.request_id, kWorkspaceRequired);
  // An id alone is enough; without one, both others are needed. The category "foo" with the key
  // "k" is refused, because the unknown word has already become none.
  if (!memory_id && (!category || !key))
    co_return failure_reply(ex.request_id,
                            "INVALID_ARGUMENT: Either 'memory_id' or both valid 'category' and 'key' must be provided");
  WordingFor wording = workspace_wording("recall_memory", "recall memory for");
  StoreCall call = [&](const harness::HarnessStore& store, const std::vector<std::string>& roots) -> Result<util::Json> {
    auto record = TRY(store.recall_memory(workspace_ref, memory_id, category, key, roots));
    // A memory that is not found gives a successful reply with a JSON null as its result, so it
    // stays distinct from a store error, which TRY has passed on above.
    if (!record) return util::Json(nullptr);
    return memory::to_json(*record);
  };
  co_return co_await run_memory_action(ex, permissions::Capability::recall_memory, workspace_ref, wording, call);
}

boost::asio::awaitable<util::Json> search_memories(Execution ex) {
  const std::string workspace_ref = required_text(ex, "workspace_id");
  const auto query = params::text(ex.params, "query");
  const auto category = category_param(ex);
  const auto tag = params::text(ex.params, "tag");
  // Archived memories have to be asked for; an absent flag counts as false.
  const bool include_archived = params::boolean(ex.params, "include_archived").value_or(false);
  // Handed on as given or as none; no default or cap is applied here.
  const auto limit = params::unsigned_integer(ex.params, "limit");
  if (workspace_ref.empty()) co_return failure_reply(ex.request_id, kWorkspaceRequired);
  WordingFor wording = workspace_wording("search_memories", "search memories in");
  StoreCall call = [&](const harness::HarnessStore& store, const std::vector<std::string>& roots) {
    return as_json(store.search_memories(workspace_ref, query, category, tag, include_archived, limit, roots));
  };
  co_return co_await run_memory_action(ex, permissions::Capability::search_memories, workspace_ref, wording, call);
}

boost::asio::awaitable<util::Json> list_memories(Execution ex) {
  const std::string workspace_ref = required_text(ex, "workspace_id");
  const auto category = category_param(ex);
  const auto lifecycle_word = params::text(ex.params, "lifecycle_state");
  // An unknown lifecycle word ends up as none, the same as an absent one, and is not reported to
  // the caller.
  const auto lifecycle = lifecycle_word ? memory::lifecycle_from_str(*lifecycle_word) : std::nullopt;
  const auto limit = params::unsigned_integer(ex.params, "limit");
  const auto before_seq = params::integer(ex.params, "before_seq");
  const auto after_seq = params::integer(ex.params, "after_seq");
  if (workspace_ref.empty()) co_return failure_reply(ex.request_id, kWorkspaceRequired);
  // At most one bound is accepted: before_seq 10 together with after_seq 5 is refused before the
  // store or the user is involved, while one alone or neither is passed on.
  if (before_seq && after_seq)
    co_return failure_reply(ex.request_id, "INVALID_ARGUMENT: Cannot specify both before_seq and after_seq");
  WordingFor wording = workspace_wording("list_memories", "list memories in");
  StoreCall call = [&](const harness::HarnessStore& store, const std::vector<std::string>& roots) {
    return as_json(store.list_memories(workspace_ref, category, lifecycle, limit, before_seq, after_seq, roots));
  };
  // Must be awaited here, as in remember_memory, because the store call refers to the filters in
  // this frame.
  co_return co_await run_memory_action(ex, permissions::Capability::list_memories, workspace_ref, wording, call);
}

}  // namespace operations::executor
