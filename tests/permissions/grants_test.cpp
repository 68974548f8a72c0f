// Grant scopes, session grants and pending approvals as the view state carries them.
#include <gtest/gtest.h>

#include "permissions/grants.hpp"
#include "permissions/pending_approval.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace permissions {
namespace {

TEST(GrantScopeJson, TaggedByType) {
  EXPECT_EQ(util::compact(to_json(GrantScope::device())), R"({"type":"device"})");
  EXPECT_EQ(util::compact(to_json(GrantScope::filesystem_root("/r"))), R"({"type":"filesystem_root","path":"/r"})");
  EXPECT_EQ(util::compact(to_json(GrantScope::directory("/r/d"))), R"({"type":"directory","path":"/r/d"})");
  EXPECT_EQ(util::compact(to_json(GrantScope::exact_path("/r/a.txt"))), R"({"type":"exact_path","path":"/r/a.txt"})");
}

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
    EXPECT_EQ(same_scope(c.a, c.b), c.same) << c.a.path << " vs " << c.b.path;
  }
}

TEST(SessionGrantJson, ConstituentsOnlyWhenPresent) {
  SessionGrant plain = SessionGrant::make(Capability::read_file, GrantScope::directory("/r"), util::fixed_clock(1234));
  EXPECT_TRUE(util::ids::is_uuid(plain.id));
  EXPECT_EQ(util::compact(to_json(plain)), R"({"id":")" + plain.id +
                                               R"(","capability":"read_file","scope":{"type":"directory","path":"/r"},"created_at":1234})");

  SessionGrant composite = SessionGrant::with_constituents(
      Capability::build_context, GrantScope::device(), {Capability::recall_memory, Capability::get_task_state},
      util::fixed_clock(5));
  EXPECT_EQ(util::compact(to_json(composite)),
            R"({"id":")" + composite.id +
                R"(","capability":"build_context","scope":{"type":"device"},"created_at":5,"approved_constituents":["recall_memory","get_task_state"]})");
}

TEST(SessionGrant, CreatedAtIsZeroBeforeTheEpoch) {
  EXPECT_EQ(SessionGrant::make(Capability::read_file, GrantScope::device(), util::fixed_clock(-10)).created_at, 0u);
  SessionGrant a = SessionGrant::make(Capability::read_file, GrantScope::device());
  SessionGrant b = SessionGrant::make(Capability::read_file, GrantScope::device());
  EXPECT_NE(a.id, b.id);
}

TEST(PendingApprovalJson, AllMembersInOrderAbsentOnesNull) {
  PendingApproval a;
  a.approval_id = "0f3c2b1a-0000-4000-8000-000000000001";
  a.request_id = "req-1";
  a.capability = Capability::write_file;
  a.tool_name = "write_file";
  a.target = "/r/a.txt";
  a.scope = GrantScope::exact_path("/r/a.txt");
  a.requester_login = "octocat";
  a.added_lines = 3;
  a.is_mutation = true;
  a.created_at = 99;
  EXPECT_EQ(util::compact(to_json(a)),
            R"({"approval_id":"0f3c2b1a-0000-4000-8000-000000000001","request_id":"req-1","capability":"write_file",)"
            R"("tool_name":"write_file","target":"/r/a.txt","scope":{"type":"exact_path","path":"/r/a.txt"},)"
            R"("requester_login":"octocat","diff_preview":null,"added_lines":3,"removed_lines":null,)"
            R"("change_size_bytes":null,"command_line":null,"resolved_binary":null,"binary_sha256":null,)"
            R"("binary_size":null,"binary_mtime":null,"binary_inode":null,"cwd":null,"risk_level":null,)"
            R"("timeout_secs":null,"is_mutation":true,"created_at":99})");
  EXPECT_EQ(to_json(a).size(), 22u);
}

TEST(ApprovalDecision, WordsAfterAsciiLowerCasing) {
  EXPECT_EQ(parse_decision("allow_once"), ApprovalDecision::allow_once);
  EXPECT_EQ(parse_decision("ALLOW_ONCE"), ApprovalDecision::allow_once);
  EXPECT_EQ(parse_decision("Allow_Session"), ApprovalDecision::allow_session);
  EXPECT_EQ(parse_decision("deny"), ApprovalDecision::deny);
  EXPECT_EQ(parse_decision(" deny"), std::nullopt);
  EXPECT_EQ(parse_decision("allow"), std::nullopt);
  EXPECT_EQ(decision_word(ApprovalDecision::allow_session), "allow_session");
}

}  // namespace
}  // namespace permissions
