// Policy text, hash and reader, and the revisions of governance_policies.
#include "harness/retention/policy.hpp"

#include <array>

#include "harness/events.hpp"
#include "harness/retention/compact_writer.hpp"
#include "harness/sql_read.hpp"
#include "harness/workspace.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/json_read.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace harness::governance {
namespace {

// Converts retention policies between struct, JSON value and canonical text, and keeps their
// revisions in the database. This table gives the field names in array-form order, and the
// position in it ties a name to its slot in Filler and ttls. Both readers feed one Filler, so they
// share the rules for unset TTLs and required flags. Setting a policy validates it, adds a row
// with the next version and journals the change in one transaction; loading takes the highest
// version or falls back to the built-in default.
constexpr std::array<std::string_view, 9> kFields{
    "candidate_memory_ttl_days", "superseded_memory_ttl_days", "archived_memory_ttl_days",
    "completed_task_ttl_days",   "abandoned_task_ttl_days",    "checkpoint_ttl_days",
    "event_ttl_days",            "protect_referenced_evidence", "hard_delete_enabled"};
// Indexes 0 to 6 are TTLs, 7 is protect_referenced_evidence and 8 is hard_delete_enabled. A new
// TTL has to go before the flags, and this constant must move with it.
constexpr std::size_t kFirstFlag = 7;
constexpr const char* kStructName = "struct RetentionPolicy";

// The order must match the first seven names in kFields, since callers pair the two by index. The
// pointers lead into the argument, so it has to outlive them.
std::array<std::optional<std::uint32_t>*, 7> ttls(RetentionPolicy& p) {
  return {&p.candidate_memory_ttl_days, &p.superseded_memory_ttl_days, &p.archived_memory_ttl_days,
          &p.completed_task_ttl_days,   &p.abandoned_task_ttl_days,    &p.checkpoint_ttl_days,
          &p.event_ttl_days};
}

// Field readers shared by the value form and the text form: `ttl` reads an optional u32
// (null is unset), `flag` a boolean, each with its form's wording.
struct Filler {
  RetentionPolicy policy;
  bool have_protect = false;
  bool have_hard_delete = false;

  // Clears whatever TTLs a fresh RetentionPolicy starts with, so a field absent from the input
  // reads as unset and does not silently pick up a default.
  Filler() {
    for (auto* ttl : ttls(policy)) *ttl = std::nullopt;
  }

  template <class TtlRead, class FlagRead>
  Result<void> field(std::size_t index, TtlRead&& ttl, FlagRead&& flag) {
    // Exactly one of the two readers runs, chosen by the index, so a TTL is not tried as a boolean
    // or the reverse.
    if (index < kFirstFlag) {
      *ttls(policy)[index] = TRY(ttl());
      return ok();
    }
    auto value = TRY(flag());
    if (index == kFirstFlag) {
      policy.protect_referenced_evidence = value;
      have_protect = true;
    } else {
      policy.hard_delete_enabled = value;
      have_hard_delete = true;
    }
    return ok();
  }

  // The flags have no defaults; protect_referenced_evidence is named first.
  std::optional<std::string_view> missing_flag() const {
    if (!have_protect) return kFields[kFirstFlag];
    if (!have_hard_delete) return kFields[kFirstFlag + 1];
    return std::nullopt;
  }
};

// The wording depends on the side of the mismatch: 8 elements report that 9 were expected, while
// 10 report that fewer were expected.
std::string array_length_message(std::size_t size) {
  return util::json_read::invalid_length(size, size < kFields.size() ? "struct RetentionPolicy with 9 elements"
                                                                     : "fewer elements in array");
}

}  // namespace

// Unset TTLs are left out, not written as null, and the flags are written in every case. The
// readers take an absent TTL as unset, so the text reads back to the same policy. Its bytes are
// what the policy hash covers, so key order and omissions matter.
std::string policy_text(const RetentionPolicy& policy) {
  CompactObject o;
  // ttls needs a mutable policy, so a copy stands in for the const argument.
  RetentionPolicy copy = policy;
  const auto values = ttls(copy);
  for (std::size_t i = 0; i < values.size(); ++i)
    if (*values[i]) o.unsigned_integer(kFields[i], **values[i]);
  o.boolean(kFields[kFirstFlag], policy.protect_referenced_evidence);
  o.boolean(kFields[kFirstFlag + 1], policy.hard_delete_enabled);
  return std::move(o).finish();
}

std::string compute_policy_sha256(const RetentionPolicy& policy) { return util::sha256_hex(policy_text(policy)); }

// Accepts an array of nine values in kFields order or an object keyed by name. In an object, null
// and a missing key both leave a TTL unset, and unknown keys match no field and are ignored.
Result<RetentionPolicy> read_policy(const util::Json& value) {
  Filler f;
  auto read_at = [&](std::size_t index, const util::Json& v) {
    return f.field(
        index,
        [&]() -> Result<std::optional<std::uint32_t>> {
          if (v.is_null()) return std::optional<std::uint32_t>();
          auto n = TRY(util::json_read::as_u32(v));
          return std::optional<std::uint32_t>(n);
        },
        [&] { return util::json_read::as_bool(v); });
  };
  // No check for missing flags is needed here, because the exact length guarantees that both were
  // read.
  if (value.is_array()) {
    if (value.size() != kFields.size()) return fail(array_length_message(value.size()));
    for (std::size_t i = 0; i < kFields.size(); ++i)
      TRY(read_at(i, value[i]));
    return f.policy;
  }
  if (!value.is_object()) return fail(util::json_read::invalid_type(value, kStructName));
  for (const auto& [key, member] : value.items()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key != kFields[i]) continue;
      TRY(read_at(i, member));
    }
  }
  if (auto missing = f.missing_flag()) return fail(util::json_read::missing_field(*missing));
  return f.policy;
}

// Applies the same field rules as read_policy, but reads through text nodes, so that errors are
// built from the node they concern.
Result<RetentionPolicy> read_policy_text(std::string_view text) {
  using util::json_read::Node;
  return util::json_read::read_record<RetentionPolicy>(text, [](const Node& root) -> Result<RetentionPolicy> {
    Filler f;
    auto read_at = [&](std::size_t index, const Node& v) {
      return f.field(
          index,
          [&]() -> Result<std::optional<std::uint32_t>> {
            if (v.is_null()) return std::optional<std::uint32_t>();
            auto n = TRY(v.u32());
            return std::optional<std::uint32_t>(n);
          },
          [&] { return v.boolean(); });
    };
    if (root.value().is_array()) {
      if (root.size() != kFields.size()) return fail(root.error_at_end(array_length_message(root.size())));
      for (std::size_t i = 0; i < kFields.size(); ++i)
        TRY(read_at(i, *root.element(i)));
      return f.policy;
    }
    // Receives kFields so that the index handed to read_at means the same position as in the array
    // form.
    TRY(util::json_read::read_members(root, kFields, kStructName, read_at));
    if (auto missing = f.missing_flag()) return fail(root.missing(*missing));
    return f.policy;
  });
}

util::Json to_json(const RetentionPolicy& policy) {
  util::Json out = util::Json::object();
  RetentionPolicy copy = policy;
  const auto values = ttls(copy);
  for (std::size_t i = 0; i < values.size(); ++i)
    if (*values[i]) out[std::string(kFields[i])] = **values[i];
  out["protect_referenced_evidence"] = policy.protect_referenced_evidence;
  out["hard_delete_enabled"] = policy.hard_delete_enabled;
  return out;
}

// client_label appears only when it is set; the other fields are present in every record.
util::Json to_json(const GovernancePolicyRecord& r) {
  util::Json out = {{"policy_id", r.policy_id},
                    {"workspace_id", r.workspace_id},
                    {"policy_version", r.policy_version},
                    {"policy", to_json(r.policy)},
                    {"policy_sha256", r.policy_sha256},
                    {"created_at", r.created_at},
                    {"authenticated_account", r.authenticated_account},
                    {"change_reason", r.change_reason},
                    {"persisted", r.persisted}};
  if (r.client_label) out["client_label"] = *r.client_label;
  return out;
}

// Stands in for a workspace that has no stored revision. It takes the struct's own initial policy
// and hashes it, so the record can serve as the earlier state when a first revision is set.
GovernancePolicyRecord default_policy_record(const std::string& workspace_id) {
  GovernancePolicyRecord r;
  r.policy_id = "default";
  r.workspace_id = workspace_id;
  r.policy_sha256 = compute_policy_sha256(r.policy);
  r.change_reason = kDefaultPolicyChangeReason;
  return r;
}

std::string now_secs_str() { return util::unix_seconds_text(); }

// Does not check that the workspace exists: an unknown id has no rows and gets the default record.
Result<GovernancePolicyRecord> load_effective_retention_policy_read_only_in_tx(sqlite3* db,
                                                                                const std::string& workspace_id) {
  auto st = sqlite::prepare(db,
                            "SELECT policy_id, workspace_id, policy_version, policy_json, policy_sha256, created_at, "
                            "authenticated_account, client_label, change_reason FROM governance_policies "
                            "WHERE workspace_id = ?1 ORDER BY policy_version DESC LIMIT 1");
  if (!st) return fail("DB_ERROR: Failed to prepare get_retention_policy query: " + st.error());
  if (auto b = st->bind(1, workspace_id); !b) return fail("DB_ERROR: Failed to query governance_policies: " + b.error());
  auto row = st->step();
  if (!row) return fail("DB_ERROR: Failed to fetch policy row: " + row.error());
  // Having no revision is a normal state, not an error.
  if (!*row) return default_policy_record(workspace_id);

  // Used for error messages, in the order of the SELECT list. If policy_version fails, col is 3
  // and index 2 names it.
  static constexpr std::array<const char*, 9> kColumns{"policy_id",     "workspace_id", "policy_version",
                                                       "policy_json",   "policy_sha256", "created_at",
                                                       "authenticated_account", "client_label", "change_reason"};
  sql::RowReader r{.st = *st, .utf8 = true};
  GovernancePolicyRecord out;
  std::string json;
  // The reader advances one column per call, so these lines must keep the order of the SELECT
  // list. The lambda lets TRY stop at the first bad column while the prefix is added in one place.
  auto read = [&]() -> Result<void> {
    out.policy_id = TRY(r.text());
    out.workspace_id = TRY(r.text());
    // The range is checked before the cast, so a negative or oversized version is an error and is
    // not cut down to 32 bits.
    out.policy_version = static_cast<std::uint32_t>(TRY(r.int64_in(0, UINT32_MAX)));
    json = TRY(r.text());
    out.policy_sha256 = TRY(r.text());
    out.created_at = TRY(r.text());
    out.authenticated_account = TRY(r.text());
    out.client_label = TRY(r.optional_text());
    out.change_reason = TRY(r.text());
    return ok();
  }();
  // The reader has moved past the column that failed.
  if (!read) return fail("DB_ERROR: " + std::string(kColumns[r.col - 1]) + ": " + read.error());

  auto policy = read_policy_text(json);
  // A stored policy that cannot be read stops the call. Falling back to the default would apply
  // rules that the workspace did not choose.
  if (!policy) return fail("POLICY_CORRUPT: Failed to deserialize policy JSON: " + policy.error());
  out.policy = *policy;
  out.persisted = true;
  return out;
}

// Resolves the workspace first, so an unknown one is an error here and does not receive the
// default policy.
Result<GovernancePolicyRecord> get_retention_policy(sqlite3* db, const std::string& workspace_id, const Roots& roots) {
  TRY(workspace::get_workspace(db, workspace_id, roots));
  return load_effective_retention_policy_read_only_in_tx(db, workspace_id);
}

// Validates everything before it writes, and adds a new row, leaving earlier revisions in place.
// The policy, its version and its hash are returned once the commit has succeeded.
Result<GovernancePolicyRecord> set_retention_policy(sqlite3* db, const std::string& workspace_id,
                                                    const RetentionPolicy& policy,
                                                    const std::string& authenticated_account,
                                                    const std::optional<std::string>& client_label,
                                                    const std::string& change_reason,
                                                    const std::optional<std::string>& request_id, const Roots& roots) {
  TRY(workspace::get_workspace(db, workspace_id, roots));
  // The flag can be represented and read, but a policy that turns it on is refused here and so is
  // not stored by this function.
  if (policy.hard_delete_enabled)
    return fail("UNSUPPORTED_RETENTION_POLICY: hard delete is unavailable in Phase 6.7.1");
  if (!policy.protect_referenced_evidence)
    return fail(
        "UNSUPPORTED_RETENTION_POLICY: reference protection is an authoritative safety invariant and cannot be "
        "disabled");
  const std::string reason = util::trim(change_reason);
  if (reason.empty()) return fail("INVALID_ARGUMENT: change_reason cannot be empty");
  // Counts characters, not bytes, after trimming: 500 are accepted and 501 are refused.
  if (util::char_count(reason) > 500) return fail("INVALID_ARGUMENT: change_reason cannot exceed 500 characters");
  const std::string account = util::trim(authenticated_account);
  if (account.empty()) return fail("INVALID_ARGUMENT: authenticated_account cannot be empty");

  // Supplies the version to count up from and the hash for the event's before state. For a first
  // revision both come from the default record.
  auto current = TRY(get_retention_policy(db, workspace_id, roots));

  GovernancePolicyRecord out;
  out.policy_id = util::ids::prefixed("pol_");
  out.workspace_id = workspace_id;
  out.policy_version = current.policy_version + 1;
  out.policy = policy;
  // The text that is hashed is the very text stored in policy_json, so the two columns agree.
  const std::string text = policy_text(policy);
  out.policy_sha256 = util::sha256_hex(text);
  out.created_at = now_secs_str();
  out.authenticated_account = account;
  out.client_label = client_label;
  out.change_reason = reason;
  out.persisted = true;

  // The revision and its journal event share this transaction, and the commit comes after both, so
  // a policy change is not committed without its event.
  auto tx = sqlite::begin(db);
  if (!tx) return fail("DB_ERROR: Failed to begin transaction: " + tx.error());
  auto insert = sqlite::prepare(db,
                                "INSERT INTO governance_policies (policy_id, workspace_id, policy_version, policy_json, "
                                "policy_sha256, created_at, authenticated_account, client_label, change_reason) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!insert) return fail("DB_ERROR: Failed to insert policy revision: " + insert.error());
  auto bound = sql::bind_all(*insert, out.policy_id, workspace_id, static_cast<std::int64_t>(out.policy_version), text,
                             out.policy_sha256, out.created_at, account, client_label, reason);
  if (!bound) return fail("DB_ERROR: Failed to insert policy revision: " + bound.error());
  if (auto done = sqlite::execute(*insert); !done) return fail("DB_ERROR: Failed to insert policy revision: " + done.error());

  events::NewEvent event;
  event.workspace_id = workspace_id;
  event.kind = events::EventKind::Mutation;
  event.tool_name = "set_retention_policy";
  event.request_id = request_id;
  event.status = events::EventStatus::Succeeded;
  event.target_refs = {out.policy_id};
  // The two hashes link the event to the policies before and after. They are equal when the new
  // policy has the same content, which still creates a revision.
  event.before_sha256 = current.policy_sha256;
  event.after_sha256 = out.policy_sha256;
  event.exit_code = 0;
  event.duration_ms = 0;
  // The summary shows the first 8 of the hash's 64 hex digits; the full value is in after_sha256.
  event.summary = "Updated retention policy to version " + std::to_string(out.policy_version) +
                  " (SHA: " + out.policy_sha256.substr(0, 8) + "..): " + reason;
  event.client_note = reason;
  if (auto appended = events::append_event(db, std::move(event)); !appended)
    return fail("DB_ERROR: Failed to record governance event: " + appended.error());
  if (auto committed = tx->commit(); !committed) return fail("DB_ERROR: Failed to commit transaction: " + committed.error());
  return out;
}

}  // namespace harness::governance
