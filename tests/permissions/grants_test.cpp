// Grant scopes, session grants and pending approvals as the view state carries them.
#include <gtest/gtest.h>

#include "permissions/grants.hpp"
#include "permissions/pending_approval.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace permissions {
namespace {

// Compares whole strings, so key order counts as well as content. A device scope has no "path" key
// at all, rather than an empty or null one.
TEST(GrantScopeJson, TaggedByType) {
  EXPECT_EQ(util::compact(to_json(GrantScope::device())), R"({"type":"device"})");
  EXPECT_EQ(util::compact(to_json(GrantScope::filesystem_root("/r"))), R"({"type":"filesystem_root","path":"/r"})");
  EXPECT_EQ(util::compact(to_json(GrantScope::directory("/r/d"))), R"({"type":"directory","path":"/r/d"})");
  EXPECT_EQ(util::compact(to_json(GrantScope::exact_path("/r/a.txt"))), R"({"type":"exact_path","path":"/r/a.txt"})");
}

// Paths are compared as text split into components: doubled slashes, a trailing slash and "." make
// no difference, while a ".." does count. The kind must match too, so a directory and an exact
// path with the same text are different scopes.
TEST(GrantScope, SameScopeComparesKindAndComponents) {
  struct Case {
    GrantScope a;
    GrantScope b;
    bool same;
  };
  const Case cases[] = {
      {GrantScope::device(), GrantScope::device(), true},
      {GrantScope::directory("/a/b/"), GrantScope::directory("/a/b"), true},
      {GrantScope::directory("/a//b"), GrantScope::directory("/a/b"), true},
      {GrantScope::directory("/a/./b"), GrantScope::directory("/a/b"), true},
      {GrantScope::directory("/a/b"), GrantScope::exact_path("/a/b"), false},
      {GrantScope::directory("/a/b"), GrantScope::directory("/a/bc"), false},
      {GrantScope::directory("/a/b"), GrantScope::directory("/a/b/.."), false},
      {GrantScope::filesystem_root("/a"), GrantScope::device(), false},
      {GrantScope::exact_path("a/b"), GrantScope::exact_path("/a/b"), false},
  };
  for (const auto& c : cases) {
    // The message shows only the paths, not the kinds. A failure that reads "/a/b vs /a/b" is the
    // row comparing a directory with an exact path.
    EXPECT_EQ(same_scope(c.a, c.b), c.same) << c.a.path << " vs " << c.b.path;
  }
}

// Each kind of scope covers its own group of capabilities, and a path inside the scope doesn't
// help a capability outside the group. In these rows a filesystem root covers reading, listing and
// inspecting, a directory covers creating, running and starting tasks, and an exact path covers
// writing and patching.
TEST(GrantScope, MatchesComponentWise) {
  using C = Capability;
  struct Case {
    GrantScope scope;
    Capability capability;
    // nullopt is a request that names no path. Only device scopes match it in the table; a scope
    // with a path has nothing to compare and refuses.
    std::optional<std::string> target;
    bool matches;
  };
  // Depth matters for create_file under a directory: "/r" covers "/r/a.txt" but not
  // "/r/sub/a.txt", whereas create_directory is covered at "/r/a/b" and run_command at "/r/sub".
  // Comparing by component is also what keeps "/rx/y" out of "/r" and "/r/a.txt.bak" out of
  // "/r/a.txt".
  const Case cases[] = {
      // device: a fixed set of capabilities, whatever the target
      {GrantScope::device(), C::build_context, std::nullopt, true},
      {GrantScope::device(), C::build_context, "/anywhere", true},
      {GrantScope::device(), C::get_device_info, std::nullopt, true},
      {GrantScope::device(), C::read_file, "/r/a", false},
      {GrantScope::device(), C::create_file, std::nullopt, false},
      // filesystem root
      {GrantScope::filesystem_root("/r"), C::read_file, "/r/x/y", true},
      {GrantScope::filesystem_root("/r"), C::read_file, "/r", true},
      {GrantScope::filesystem_root("/r"), C::read_file, "/rx/y", false},
      {GrantScope::filesystem_root("/r/"), C::list_directory, "/r//x/./y", true},
      {GrantScope::filesystem_root("/r"), C::read_file, std::nullopt, false},
      {GrantScope::filesystem_root("/r"), C::create_file, "/r/a.txt", false},
      {GrantScope::filesystem_root("/r"), C::write_file, "/r/a.txt", false},
      {GrantScope::filesystem_root("/r"), C::inspect_workspace, "/r/w", true},
      {GrantScope::filesystem_root("/r"), C::list_workspaces, "/r/w", false},
      {GrantScope::filesystem_root("/r"), C::get_device_info, "/r", false},
      // directory
      {GrantScope::directory("/r"), C::create_file, "/r/a.txt", true},
      {GrantScope::directory("/r"), C::create_file, "/r/sub/a.txt", false},
      {GrantScope::directory("/r"), C::create_file, "/r", true},
      {GrantScope::directory("/r"), C::run_command, "/r/sub", true},
      {GrantScope::directory("/r"), C::create_directory, "/r/a/b", true},
      {GrantScope::directory("/r"), C::create_directory, "/rx", false},
      {GrantScope::directory("/r"), C::write_file, "/r/a.txt", false},
      {GrantScope::directory("/r"), C::patch_file, "/r/a.txt", false},
      {GrantScope::directory("/r"), C::read_file, "/r/a.txt", false},
      {GrantScope::directory("/r"), C::start_task, "/r/w", true},
      // exact path
      {GrantScope::exact_path("/r/a.txt"), C::patch_file, "/r/./a.txt", true},
      {GrantScope::exact_path("/r/a.txt"), C::patch_file, "/r//a.txt", true},
      {GrantScope::exact_path("/r/a.txt"), C::write_file, "/r/a.txt/", true},
      {GrantScope::exact_path("/r/a.txt"), C::patch_file, "/r/a.txt.bak", false},
      {GrantScope::exact_path("/r/a.txt"), C::create_file, "/r/a.txt", false},
      {GrantScope::exact_path("/r/a.txt"), C::write_file, std::nullopt, false},
      // a ".." in the target could leave the granted path: never matched by text
      {GrantScope::filesystem_root("/r"), C::read_file, "/r/../etc/passwd", false},
      {GrantScope::directory("/r"), C::create_file, "/r/sub/../a.txt", false},
      {GrantScope::exact_path("/r/a.txt"), C::write_file, "/r/x/../a.txt", false},
  };
  for (const auto& c : cases) {
    // The message spells out kind, path, capability and target, because the rows have no names of
    // their own.
    EXPECT_EQ(c.scope.matches(c.capability, c.target), c.matches)
        << scope_tag(c.scope.kind) << " " << c.scope.path << " " << snake_name(c.capability) << " "
        << c.target.value_or("(none)");
  }
}

// The key approved_constituents is left out when a grant has none, so a reader has to treat its
// absence as normal. When present it comes last.
TEST(SessionGrantJson, ConstituentsOnlyWhenPresent) {
  SessionGrant plain = SessionGrant::make(Capability::read_file, GrantScope::directory("/r"), util::fixed_clock(1234));
  // Checked separately because the id is generated and then spliced into the expected JSON below,
  // where a malformed one would compare equal to itself.
  EXPECT_TRUE(util::ids::is_uuid(plain.id));
  EXPECT_EQ(util::compact(to_json(plain)), R"({"id":")" + plain.id +
                                               R"(","capability":"read_file","scope":{"type":"directory","path":"/r"},"created_at":1234})");

  // The constituents are serialised in the order given here, with recall_memory first, not sorted
  // by name.
  SessionGrant composite = SessionGrant::with_constituents(
      Capability::build_context, GrantScope::device(), {Capability::recall_memory, Capability::get_task_state},
      util::fixed_clock(5));
  EXPECT_EQ(util::compact(to_json(composite)),
            R"({"id":")" + composite.id +
                R"(","capability":"build_context","scope":{"type":"device"},"created_at":5,"approved_constituents":["recall_memory","get_task_state"]})");
}

// A clock 10 ms before the epoch gives 0. Converting -10 straight to an unsigned 64-bit number
// would instead give 18446744073709551606, a date far in the future.
TEST(SessionGrant, CreatedAtIsZeroBeforeTheEpoch) {
  EXPECT_EQ(SessionGrant::make(Capability::read_file, GrantScope::device(), util::fixed_clock(-10)).created_at, 0u);
  // Two grants with identical contents still get different ids, so an id identifies one act of
  // granting and can't be used to detect duplicates.
  SessionGrant a = SessionGrant::make(Capability::read_file, GrantScope::device());
  SessionGrant b = SessionGrant::make(Capability::read_file, GrantScope::device());
  EXPECT_NE(a.id, b.id);
}

// Unset details are written as null, unlike the constituents of a session grant, which are
// omitted. A reader can therefore count on each key being there.
TEST(PendingApprovalJson, AllMembersInOrderAbsentOnesNull) {
  PendingApproval a;
  a.approval_id = "0f3c2b1a-0000-4000-8000-000000000001";
  a.request_id = "req-1";
  a.capability = Capability::write_file;
  a.tool_name = "write_file";
  a.target = "/r/a.txt";
  a.scope = GrantScope::exact_path("/r/a.txt");
  a.details.requester_login = "octocat";
  // Set while removed_lines is not, so the JSON has to show 3 beside null; an unset count must not
  // turn into 0.
  a.details.added_lines = 3;
  a.is_mutation = true;
  a.created_at = 99;
  EXPECT_EQ(util::compact(to_json(a)),
            R"({"approval_id":"0f3c2b1a-0000-4000-8000-000000000001","request_id":"req-1","capability":"write_file",)"
            R"("tool_name":"write_file","target":"/r/a.txt","scope":{"type":"exact_path","path":"/r/a.txt"},)"
            R"("requester_login":"octocat","diff_preview":null,"added_lines":3,"removed_lines":null,)"
            R"("change_size_bytes":null,"command_line":null,"resolved_binary":null,"binary_sha256":null,)"
            R"("binary_size":null,"binary_mtime":null,"binary_inode":null,"cwd":null,"risk_level":null,)"
            R"("timeout_secs":null,"is_mutation":true,"created_at":99})");
  // 14 of the keys come from details, from requester_login to timeout_secs, and 8 from the
  // approval itself. A new member changes this number along with the string above.
  EXPECT_EQ(to_json(a).size(), 22u);
}

// Case is folded but nothing else is forgiven: a leading space or the shortened "allow" yields
// nullopt. The caller thus gets no decision instead of a guessed one, which matters most for words
// that would grant something.
TEST(ApprovalDecision, WordsAfterAsciiLowerCasing) {
  EXPECT_EQ(parse_decision("allow_once"), ApprovalDecision::allow_once);
  EXPECT_EQ(parse_decision("ALLOW_ONCE"), ApprovalDecision::allow_once);
  EXPECT_EQ(parse_decision("Allow_Session"), ApprovalDecision::allow_session);
  EXPECT_EQ(parse_decision("deny"), ApprovalDecision::deny);
  EXPECT_EQ(parse_decision(" deny"), std::nullopt);
  EXPECT_EQ(parse_decision("allow"), std::nullopt);
  // The word written back is the lower-case form, which parse_decision accepts, so the two
  // functions round-trip.
  EXPECT_EQ(decision_word(ApprovalDecision::allow_session), "allow_session");
}

}  // namespace
}  // namespace permissions
