// build_context: reads the request, checks the workspace, takes one composite decision over every
// capability whose records the pack may show, and answers the builder's response.
#include "operations/executor/context.hpp"

#include "operations/executor/harness_common.hpp"
#include "operations/executor/params.hpp"
#include "operations/executor/permission_step.hpp"
#include "operations/executor/reply.hpp"
#include "permissions/composite.hpp"

namespace operations::executor {
namespace {

namespace cb = harness::context_builder;

// The string elements that name a value of `parse`, in order; everything else dropped.
template <class T, class Parse>
std::optional<std::vector<T>> word_list(const util::Json& params, std::string_view key, Parse parse) {
  auto words = params::text_list(params, key);
  // An absent list stays nullopt, whereas a list in which no word is known comes back empty, so
  // the two remain distinct for the caller.
  if (!words) return std::nullopt;
  std::vector<T> out;
  for (const auto& word : *words)
    if (auto value = parse(word)) out.push_back(*value);
  return out;
}

// The permission layer's own copy of the section kinds, word for word.
std::optional<std::vector<permissions::ContextSectionKind>> permission_sections(
    const std::optional<std::vector<cb::ContextSectionKind>>& sections) {
  if (!sections) return std::nullopt;
  std::vector<permissions::ContextSectionKind> out;
  // The cast goes by numeric value, so both enums must give each kind the same number. Reordering
  // or inserting a kind in only one of them would still compile, but permission would be decided
  // for the wrong sections.
  for (auto kind : *sections) out.push_back(static_cast<permissions::ContextSectionKind>(kind));
  return out;
}

}  // namespace

boost::asio::awaitable<util::Json> build_context(Execution ex) {
  cb::BuildContextRequest request;
  request.workspace_id = params::text(ex.params, "workspace_id").value_or("");
  request.task_id = params::text(ex.params, "task_id");
  request.checkpoint_id = params::text(ex.params, "checkpoint_id");
  request.query = params::text(ex.params, "query");
  request.budget_tokens = params::unsigned_integer(ex.params, "budget_tokens");
  request.categories = word_list<harness::memory::MemoryCategory>(ex.params, "categories", [](const std::string& w) {
    return harness::memory::category_from_str(w);
  });
  request.include_sections = word_list<cb::ContextSectionKind>(
      ex.params, "include_sections", [](const std::string& w) { return cb::section_kind_from_str(w); });
  request.include_disclosure = params::boolean(ex.params, "include_disclosure");
  // The only required parameter; the optional ones are passed on as unset. Checked before the
  // store is opened.
  if (request.workspace_id.empty())
    co_return failure_reply(ex.request_id, "INVALID_ARGUMENT: 'workspace_id' is required");

  auto store = harness_store_for_action(ex, false);
  if (!store) co_return failure_reply(ex.request_id, store.error());
  // Looked up with the roots as they were at the start. Its canonical_root, not a path from the
  // request, becomes the target and scope of the permission.
  auto workspace = (*store)->get_workspace(request.workspace_id, ex.effective_roots);
  if (!workspace) co_return failure_reply(ex.request_id, workspace.error());

  // One value feeds both the decision and the list of constituent grants below, so what is
  // evaluated and what is granted cover the same sections.
  const auto sections = permission_sections(request.include_sections);
  const auto scope = permissions::GrantScope::directory(workspace->canonical_root);
  permissions::CompositeRequest composite{workspace->canonical_root, scope, ex.request_id, ex.acting_account};
  const permissions::OperationContext context = ex.context;
  // Settings, grants and approvals arrive as arguments, so each call judges the state it is
  // handed. The context is captured by reference, which holds because this coroutine's frame keeps
  // it alive while the step is awaited; composite and sections are copied in.
  CompositeDecide decide = [&context, composite, sections](const Settings& settings,
                                                           const std::vector<permissions::SessionGrant>& grants,
                                                           const permissions::ApprovalManager& approvals) {
    return permissions::evaluate_composite_build_context_permission(context, settings.permissions, grants, approvals,
                                                                    composite, sections);
  };
  const std::string& id = workspace->workspace_id;
  Wording wording = harness_wording("Blocked build_context: {}", "Waiting for approval to build context for '" + id + "'",
                                    "Denied build_context for " + id, "Approval timed out for build_context for " + id);
  // Names the individual capabilities behind the composite one for the requested sections.
  wording.grant_constituents = permissions::get_constituent_capabilities(sections);
  auto step = co_await run_composite_permission_step(ex, std::move(decide), permissions::Capability::build_context,
                                                     scope, std::move(wording));
  if (!step.allowed()) co_return failure_reply(ex.request_id, step.error);

  // The roots are read again, since they may have changed during an approval wait, and the store
  // finds the workspace anew through the id in the request. A failure here is still an ordinary
  // error reply.
  auto pack = (*store)->build_context(request, fresh_effective_roots(ex));
  if (!pack) co_return failure_reply(ex.request_id, pack.error());
  co_return success_reply(ex.request_id, cb::to_json(*pack));
}

}  // namespace operations::executor
