// Comparison of an anchor development state with a newer one.
#include "harness/dev_state_compare.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace harness::resume;
using harness::dev_state::DevState;
using harness::dev_state::GitWorktreeStatus;
using Strings = std::vector<std::string>;

// Checks compare_dev_state and set_difference on states built in memory, without a real
// repository. Each table row starts from two equal states, lets its arrange function change one or
// both, and passes the resulting drift to its check function. The comparison has a direction:
// "from" and "removed" refer to the older state, "to" and "added" to the newer one. Besides the
// differences, the rows pin down when a drift counts as only partial.
DevState repo_state() {
  DevState s;
  s.git.is_repo = true;
  s.git.branch = "main";
  s.git.head = std::string(40, 'a');
  return s;
}

struct DriftCase {
  // Becomes the test's name through the lambda at the end of the table, so it must be unique and
  // hold only letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // Gets both states by reference and changes them in place; a row that leaves them alone compares
  // equal states.
  std::function<void(DevState& older, DevState& newer)> arrange;
  std::function<void(const DevStateDrift&)> check;
};

class Drift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(Drift, Compare) {
  DevState older = repo_state();
  DevState newer = repo_state();
  // Must run before the comparison; whatever it leaves untouched is the same on both sides.
  GetParam().arrange(older, newer);
  GetParam().check(compare_dev_state(older, newer));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Drift,
    ::testing::Values(
        DriftCase{"equal_heads_are_same", [](DevState&, DevState&) {},
                  [](const DevStateDrift& d) {
                    // An unchanged value is written without "from" and "to".
                    EXPECT_EQ(to_json(d.git.head_status).dump(), R"({"status":"same"})");
                    EXPECT_EQ(to_json(d.git.branch_status).dump(), R"({"status":"same"})");
                    EXPECT_EQ(d.completeness, DriftCompleteness::Complete);
                  }},
        DriftCase{"head_set_from_null", [](DevState& o, DevState&) { o.git.head.reset(); },
                  [](const DevStateDrift& d) {
                    // A missing older value is written as an explicit null, so "from" is present
                    // in every changed status.
                    EXPECT_EQ(to_json(d.git.head_status).dump(),
                              R"({"status":"changed","from":null,"to":")" + std::string(40, 'a') + "\"}");
                  }},
        DriftCase{"branch_changed_to_detached", [](DevState&, DevState& n) { n.git.branch.reset(); },
                  [](const DevStateDrift& d) {
                    // An empty branch is how the state records a detached head.
                    EXPECT_EQ(to_json(d.git.branch_status).dump(), R"({"status":"changed","from":"main","to":null})");
                  }},
        DriftCase{"clean_to_dirty", [](DevState&, DevState& n) { n.git.status = GitWorktreeStatus::dirty(); },
                  [](const DevStateDrift& d) {
                    EXPECT_EQ(d.git.worktree_transition, "clean -> dirty");
                    EXPECT_EQ(d.completeness, DriftCompleteness::Complete);
                  }},
        DriftCase{"unknown_status_is_partial",
                  [](DevState& o, DevState&) { o.git.status = GitWorktreeStatus::unknown("GIT_STATUS_ERROR: x"); },
                  [](const DevStateDrift& d) {
                    // The transition shows only the word unknown, not the error text stored with
                    // it. One unknown side is enough to make the drift partial.
                    EXPECT_EQ(d.git.worktree_transition, "unknown -> clean");
                    EXPECT_EQ(d.completeness, DriftCompleteness::Partial);
                  }},
        DriftCase{"changed_path_sets",
                  [](DevState& o, DevState& n) {
                    // The repeated "a" and the different order are deliberate: the lists are
                    // compared as sets, so "a" is reported as removed just once.
                    o.git.changed_files = {"b", "a", "a"};
                    n.git.changed_files = {"c", "b"};
                  },
                  [](const DevStateDrift& d) {
                    EXPECT_EQ(d.changed_path_set.added_to_dirty_set, Strings{"c"});
                    EXPECT_EQ(d.changed_path_set.removed_from_dirty_set, Strings{"a"});
                    EXPECT_EQ(d.changed_path_set.still_dirty, Strings{"b"});
                  }},
        DriftCase{"manifest_lost_and_gained",
                  [](DevState& o, DevState& n) {
                    o.manifests = {"go.mod", "package.json"};
                    n.manifests = {"package.json", "Cargo.toml"};
                    o.stack_tags = {"go"};
                    n.stack_tags = {"rust"};
                    // Only the newer state has a reference, so it counts as added and the removed
                    // list stays empty.
                    n.instruction_refs = {"README.md"};
                  },
                  [](const DevStateDrift& d) {
                    EXPECT_EQ(d.manifests.added, Strings{"Cargo.toml"});
                    EXPECT_EQ(d.manifests.removed, Strings{"go.mod"});
                    EXPECT_EQ(d.stack_tags.added, Strings{"rust"});
                    EXPECT_EQ(d.stack_tags.removed, Strings{"go"});
                    EXPECT_EQ(d.instruction_refs.added, Strings{"README.md"});
                    EXPECT_TRUE(d.instruction_refs.removed.empty());
                  }},
        DriftCase{"truncated_list_is_partial_with_known_statuses",
                  [](DevState&, DevState& n) {
                    // Both statuses are known here, clean and dirty, so the cut-off file list
                    // alone makes the drift partial.
                    n.git.status = GitWorktreeStatus::dirty();
                    n.git.changed_files_truncated = true;
                  },
                  [](const DevStateDrift& d) { EXPECT_EQ(d.completeness, DriftCompleteness::Partial); }},
        DriftCase{"not_a_repository_on_both_sides",
                  [](DevState& o, DevState& n) {
                    // Default states have no repository, branch or head. Two missing values count
                    // as the same, and the drift is still complete.
                    o = DevState{};
                    n = DevState{};
                  },
                  [](const DevStateDrift& d) {
                    // Compares the whole text, so the order of the keys is fixed along with their
                    // values, and empty lists must appear as [].
                    EXPECT_EQ(to_json(d).dump(),
                              R"({"git":{"head_status":{"status":"same"},"branch_status":{"status":"same"},)"
                              R"("worktree_transition":"clean -> clean","is_repo":false},)"
                              R"("changed_path_set":{"added_to_dirty_set":[],"removed_from_dirty_set":[],"still_dirty":[]},)"
                              R"("manifests":{"added":[],"removed":[]},"stack_tags":{"added":[],"removed":[]},)"
                              R"("instruction_refs":{"added":[],"removed":[]},"completeness":"complete"})");
                  }},
        DriftCase{"is_repo_of_newer_state", [](DevState&, DevState& n) { n.git.is_repo = false; },
                  [](const DevStateDrift& d) { EXPECT_FALSE(d.git.is_repo); }}),
    [](const ::testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

TEST(SetDifference, OrderAndDuplicatesDoNotMatter) {
  // The first list is the older one. "z" is in both and drops out; "A" and "a" are different
  // names, so one is added and the other removed.
  const auto [added, removed] = set_difference({"z", "a", "m", "a"}, {"b", "z", "b", "A"});
  // Results are sorted by byte value, which puts "A" before "b", and the doubled "b" appears once.
  // The outer parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(added, (Strings{"A", "b"}));
  EXPECT_EQ(removed, (Strings{"a", "m"}));
}

}  // namespace
