// Reading memories back: the row decoder over stored and corrupt rows, recall, search with LIKE as
// SQLite has it, and paging with both cursors.
#include <gtest/gtest.h>

#include <algorithm>

#include "memory_fixture.hpp"
#include "util/json.hpp"

namespace harness_test {
namespace {

// The helpers fix the workspace and the roots and leave the results unchecked, so the tests can
// look at errors as well as records.
class MemoryReadTest : public MemoryFixture {
 protected:
  // Stores one memory row as given, bypassing the schema's checks (a row some other writer left).
  void insert_raw(const std::string& id, const std::string& category, const std::string& tags,
                  const std::string& provenance, const std::string& lifecycle = "active", int is_active = 1,
                  const std::string& confidence = "0.5") {
    // The checks are off just around the insert, so that writes made later through the memory
    // functions meet the full schema again.
    exec("PRAGMA ignore_check_constraints = ON");
    // Text arguments are placed between single quotes as they are, so they must not contain one.
    // The confidence goes in unquoted as an SQL number. The key is "k-" plus the id, which lets a
    // test search for the row it has just stored.
    exec("INSERT INTO memories (memory_id, workspace_id, category, key, content, tags_json, confidence, "
         "provenance_json, lifecycle_state, is_active, created_at, updated_at) VALUES ('" + id + "', '" +
         workspace.workspace_id + "', '" + category + "', 'k-" + id + "', 'c', '" + tags + "', " + confidence +
         ", '" + provenance + "', '" + lifecycle + "', " + std::to_string(is_active) + ", '1', '2')");
    exec("PRAGMA ignore_check_constraints = OFF");
  }

  Result<std::optional<memory::MemoryRecord>> recall_id(const std::string& id) const {
    return memory::recall_memory(db(), workspace.workspace_id, id, std::nullopt, std::nullopt, roots);
  }

  // Keeps the order of the list, so comparing keys also checks the sorting.
  std::vector<std::string> keys(const std::vector<memory::MemoryRecord>& list) const {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.key);
    return out;
  }

  // Leaves the category filter open; the query, tag, archived flag and limit are what the tests
  // vary.
  Result<std::vector<memory::MemoryRecord>> search(std::optional<std::string> query,
                                                   std::optional<std::string> tag = std::nullopt,
                                                   bool include_archived = false,
                                                   std::optional<std::uint64_t> limit = std::nullopt) const {
    return memory::search_memories(db(), workspace.workspace_id, query, std::nullopt, tag, include_archived, limit,
                                   roots);
  }

  // Takes the limit and cursors first and the filters last, unlike list_memories, because the
  // paging tests mostly vary the former.
  Result<memory::MemoryListResponse> list(std::optional<std::uint64_t> limit, std::optional<std::int64_t> before,
                                          std::optional<std::int64_t> after,
                                          std::optional<MemoryLifecycleState> state = std::nullopt,
                                          std::optional<MemoryCategory> category = std::nullopt) const {
    return memory::list_memories(db(), workspace.workspace_id, category, state, limit, before, after, roots);
  }
};

TEST_F(MemoryReadTest, DecodingStoredRowsAndCorruptOnes) {
  struct Case {
    std::string category, tags, provenance, lifecycle;
    // An '@' stands for the memory's id. A text ending in ": " is compared as a prefix, with the
    // parser's description after it.
    std::string want;  // error text, or the provenance and tags as JSON
  };
  // Provenance may be an object or an array of exactly two items read by position, so ["me",null]
  // works and ["only one"] does not. Unknown keys are dropped, but a repeated key is an error even
  // when it is unknown. Space after the JSON is accepted and other text is not. Tags must be an
  // array of strings; null does not count as an empty list.
  const Case cases[] = {
      {"decision", "[]", "{}", "active", R"({}|[])"},
      {"decision", R"(["a"])", R"({"authenticated_account":"me","extra":1})", "active", R"({"authenticated_account":"me"}|["a"])"},
      {"decision", "[]", R"(["me",null])", "active", R"({"authenticated_account":"me"}|[])"},
      {"decision", "[]", R"({"client_label":null} )", "active", R"({}|[])"},
      {"Decision", "[]", "{}", "active", "MEMORY_RECORD_CORRUPT: Invalid category 'Decision' in memory '@'"},
      {" decision", "[]", "{}", "active", "MEMORY_RECORD_CORRUPT: Invalid category ' decision' in memory '@'"},
      {"decision", "[]", "{}", "Active", "MEMORY_RECORD_CORRUPT: Invalid lifecycle_state 'Active' in memory '@'"},
      {"decision", "null", "{}", "active", "MEMORY_RECORD_CORRUPT: Malformed tags JSON in memory '@': "},
      {"decision", "{}", "{}", "active", "MEMORY_RECORD_CORRUPT: Malformed tags JSON in memory '@': "},
      {"decision", "[1]", "{}", "active", "MEMORY_RECORD_CORRUPT: Malformed tags JSON in memory '@': "},
      {"decision", "[]", R"({"authenticated_account":"a","authenticated_account":"b"})", "active",
       "MEMORY_RECORD_CORRUPT: Malformed provenance JSON in memory '@': "},
      {"decision", "[]", R"({"x":1,"x":2})", "active", "MEMORY_RECORD_CORRUPT: Malformed provenance JSON in memory '@': "},
      {"decision", "[]", R"(["only one"])", "active", "MEMORY_RECORD_CORRUPT: Malformed provenance JSON in memory '@': "},
      {"decision", "[]", R"({} x)", "active", "MEMORY_RECORD_CORRUPT: Malformed provenance JSON in memory '@': "},
      {"decision", "[]", R"("text")", "active", "MEMORY_RECORD_CORRUPT: Malformed provenance JSON in memory '@': "},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "mem_" + std::to_string(n++);
    insert_raw(id, c.category, c.tags, c.provenance, c.lifecycle);
    // Searched with every lifecycle state, so a row whose state word is corrupt is read too.
    auto got = memory::search_memories(db(), workspace.workspace_id, "k-" + id, std::nullopt, std::nullopt, true,
                                       std::nullopt, roots);
    // Stays empty if the search finds nothing, and then matches none of the expected texts.
    std::string text;
    if (got && !got->empty()) {
      text = util::compact(memory::to_json(got->front().provenance)) + "|" +
             util::compact(util::Json(got->front().tags));
    } else if (!got) {
      text = got.error();
      // Corrupt rows are removed once checked. Left in place, they could make the listing at the
      // end fail before mem_bad is even stored, and that check would prove nothing about it.
      exec("DELETE FROM memories WHERE memory_id = '" + id + "'");
    }
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, id);
    if (want.ends_with(": ")) {
      // The size check makes sure a description really follows the prefix.
      EXPECT_TRUE(text.starts_with(want) && text.size() > want.size()) << text;  // the reader's own description follows
    } else {
      EXPECT_EQ(text, want) << c.category << " " << c.tags << " " << c.provenance;
    }
  }

  // As stored: is_active 1 beside 'superseded', an integer confidence read as 1.0, and no key for
  // any of the six absent optional fields.
  insert_raw("mem_odd", "gotcha", "[]", "{}", "superseded", 1, "1");
  // The archived flag is needed because the row's state is 'superseded', even though its is_active
  // column says 1.
  auto odd = memory::search_memories(db(), workspace.workspace_id, "k-mem_odd", std::nullopt, std::nullopt, true,
                                     std::nullopt, roots);
  ASSERT_TRUE(odd) << odd.error();
  ASSERT_EQ(odd->size(), 1u);
  // The two columns are read independently: the decoder does not correct is_active to fit the
  // state.
  EXPECT_TRUE(odd->front().is_active);
  const std::string json = util::compact(memory::to_json(odd->front()));
  EXPECT_NE(json.find(R"("confidence":1.0,)"), std::string::npos) << json;
  for (const char* key : {"task_id", "checkpoint_id", "source_event_seq", "supersedes_memory_id", "archived_at",
                          "archive_reason", "null"})
    EXPECT_EQ(json.find(key), std::string::npos) << key;

  // A listing that meets one corrupt row fails as a whole.
  insert_raw("mem_bad", "Decision", "[]", "{}");
  auto page = list(std::nullopt, std::nullopt, std::nullopt);
  // The valid rows stored by the first cases are active too, but none of them is returned.
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().starts_with("MEMORY_RECORD_CORRUPT: ")) << page.error();
}

TEST_F(MemoryReadTest, RecallByIdOrByCategoryAndKey) {
  auto candidate = remember("build");
  // Either argument may be left out, which lets the same helper reach the missing-argument error
  // below.
  auto recall_key = [&](std::optional<MemoryCategory> category, std::optional<std::string> key) {
    return memory::recall_memory(db(), workspace.workspace_id, std::nullopt, category, key, roots);
  };
  // A candidate is found by its id only.
  EXPECT_FALSE(*recall_key(MemoryCategory::Convention, "build"));
  // The outer star opens the Result and the arrow the optional inside it. A memory that is not
  // found is a success with an empty optional, not an error.
  EXPECT_EQ((*recall_id(candidate.memory_id))->memory_id, candidate.memory_id);

  promote(candidate.memory_id);
  EXPECT_EQ((*recall_key(MemoryCategory::Convention, "build"))->memory_id, candidate.memory_id);
  // No trimming here, unlike the search query, where surrounding spaces are removed.
  EXPECT_FALSE(*recall_key(MemoryCategory::Convention, "build "));  // the key exactly as given
  EXPECT_FALSE(*recall_key(MemoryCategory::Gotcha, "build"));
  // The id wins over a category and key given as well.
  auto by_id = memory::recall_memory(db(), workspace.workspace_id, std::string("mem_none"), MemoryCategory::Convention,
                                     std::string("build"), roots);
  ASSERT_TRUE(by_id);
  // An active "build" exists, so an empty answer shows that an unknown id does not fall back to
  // the category and key.
  EXPECT_FALSE(*by_id);

  // A category alone is not enough to name a memory, so this is an error and not an empty result.
  auto missing = recall_key(MemoryCategory::Convention, std::nullopt);
  EXPECT_EQ(missing.error(), "INVALID_ARGUMENT: Either 'memory_id' or both 'category' and 'key' must be provided");

  // Superseded and archived memories cannot be recalled.
  auto newer = promote(remember("build").memory_id);
  // Promoting a second memory with the same category and key superseded the first, which its own
  // id no longer finds.
  EXPECT_FALSE(*recall_id(candidate.memory_id));
  ASSERT_TRUE(memory::forget_memory(db(), workspace.workspace_id, newer.memory_id, std::nullopt, roots));
  EXPECT_FALSE(*recall_id(newer.memory_id));
  // Forgetting the newer memory does not bring the superseded one back, so the key now has no
  // active memory.
  EXPECT_FALSE(*recall_key(MemoryCategory::Convention, "build"));

  // The workspace by its root resolves the same.
  auto by_root =
      memory::recall_memory(db(), workspace.canonical_root, candidate.memory_id, std::nullopt, std::nullopt, roots);
  ASSERT_TRUE(by_root);
  // Empty because this memory was superseded above. The point is that the call succeeds, whereas
  // an unknown workspace gives an error.
  EXPECT_FALSE(*by_root);
  auto unknown = memory::recall_memory(db(), "ws_unknown", candidate.memory_id, std::nullopt, std::nullopt, roots);
  EXPECT_EQ(unknown.error(), "WORKSPACE_NOT_FOUND: Workspace 'ws_unknown' not found in registry");
}

TEST_F(MemoryReadTest, SearchMatchesWithLikeNewestFirst) {
  // Stores candidates and does not promote them; search finds these too, though recall by category
  // and key would not.
  auto tagged = [&](const std::string& key, std::vector<std::string> tags, const std::string& content = "c") {
    auto r = request(key, content);
    r.tags = std::move(tags);
    return remember(r);
  };
  tagged("ci-setup", {"CI"});
  tagged("cicd-only", {"cicd"});
  tagged("snake", {}, "uses a_b naming");
  tagged("other", {}, "axb here");
  auto superseded = active("old");
  // Supersedes the first "old", so two rows share the key and the archived flag decides whether
  // one or both are found.
  promote(remember("old").memory_id);

  struct Case {
    std::optional<std::string> query, tag;
    bool archived;
    std::vector<std::string> want;
  };
  // A tag must match whole but in any letter case: "ci" finds "CI" and not "cicd". The query is
  // trimmed and may match part of a key or content. Its underscore is a LIKE wildcard for one
  // character, so "a_b" also finds "axb". A query or tag of spaces alone filters nothing.
  const Case cases[] = {
      {std::nullopt, std::string("ci"), false, {"ci-setup"}},
      {std::string("  CI-SET "), std::nullopt, false, {"ci-setup"}},
      {std::string("a_b"), std::nullopt, false, {"other", "snake"}},
      {std::string("   "), std::string(" "), false, {"old", "other", "snake", "cicd-only", "ci-setup"}},
      {std::string("old"), std::nullopt, false, {"old"}},
      {std::string("old"), std::nullopt, true, {"old", "old"}},
  };
  for (const auto& c : cases) {
    auto got = search(c.query, c.tag, c.archived);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(keys(*got), c.want) << c.query.value_or("-") << "/" << c.tag.value_or("-");
  }
  auto with_archived = search(std::string("old"), std::nullopt, true);
  // Newest first puts the replaced memory last.
  EXPECT_EQ(with_archived->back().memory_id, superseded.memory_id);

  // Sixty rows are more than the largest page, so the cap can be told apart from running out of
  // rows.
  for (int i = 0; i < 60; ++i) remember("bulk-" + std::to_string(i));
  // Pairs of limit and expected size: 20 when none is given, 90 cut to 50, and 0 and 7 taken as
  // they are.
  const std::pair<std::optional<std::uint64_t>, std::size_t> limits[] = {
      {std::nullopt, 20}, {90, 50}, {0, 0}, {7, 7}};
  for (const auto& [limit, size] : limits) EXPECT_EQ(search(std::string("bulk"), std::nullopt, false, limit)->size(), size);
}

TEST_F(MemoryReadTest, PagingTwentyFiveMemoriesBothWays) {
  std::vector<std::int64_t> seqs;
  // Kept in order of creation, so seqs[0] is the oldest memory and seqs[24] the newest.
  for (int i = 0; i < 25; ++i) seqs.push_back(active("k" + std::to_string(i)).memory_seq);
  // A listing without a state leaves candidates out, so the totals below stay at 25.
  remember("a-candidate");
  auto seq_list = [](const memory::MemoryListResponse& page) {
    std::vector<std::int64_t> out;
    for (const auto& m : page.memories) out.push_back(m.memory_seq);
    return out;
  };
  auto newest_first = [&](std::size_t from, std::size_t to) {  // seqs[from..to) in descending order
    std::vector<std::int64_t> out(seqs.begin() + from, seqs.begin() + to);
    std::reverse(out.begin(), out.end());
    return out;
  };

  auto first = list(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The default page is 20, which leaves the five oldest, seqs[0] to seqs[4], for the second page.
  EXPECT_EQ(seq_list(*first), newest_first(5, 25));
  EXPECT_EQ(first->total_count, 25u);
  EXPECT_TRUE(first->has_more);
  // The cursor is the last memory shown, and before_seq excludes it, so the next page starts at
  // seqs[4] with no repeat and no gap.
  EXPECT_EQ(first->next_before_seq, seqs[5]);
  EXPECT_FALSE(first->next_after_seq);
  auto second = list(std::nullopt, first->next_before_seq, std::nullopt);
  EXPECT_EQ(seq_list(*second), newest_first(0, 5));
  EXPECT_FALSE(second->has_more);
  EXPECT_FALSE(second->next_before_seq);
  // The total counts all matches of the filters and does not shrink as the cursor moves on.
  EXPECT_EQ(second->total_count, 25u);

  // after_seq is exclusive too, so one less than the oldest number starts the page at seqs[0].
  auto oldest = list(10, std::nullopt, seqs[0] - 1);
  // Going forward picks the ten oldest but still returns them newest first, unlike get_events,
  // which turns the order round.
  EXPECT_EQ(seq_list(*oldest), newest_first(0, 10));
  EXPECT_TRUE(oldest->has_more);
  // Going forward, the cursor is the newest memory on the page, which is its first item and not
  // its last.
  EXPECT_EQ(oldest->next_after_seq, seqs[9]);
  EXPECT_FALSE(oldest->next_before_seq);
  auto newer = list(10, std::nullopt, oldest->next_after_seq);
  EXPECT_EQ(seq_list(*newer), newest_first(10, 20));
  auto newest = list(10, std::nullopt, newer->next_after_seq);
  EXPECT_EQ(seq_list(*newest), newest_first(20, 25));
  // The third page holds the remaining five of 10 + 10 + 5, so it gives no further cursor.
  EXPECT_FALSE(newest->has_more);
  EXPECT_FALSE(newest->next_after_seq);

  auto empty = list(0, std::nullopt, std::nullopt);
  EXPECT_TRUE(empty->memories.empty());
  // With a limit of 0 there is more to read, but no row on the page to take a cursor from. A loop
  // that follows has_more must also check that it got a cursor.
  EXPECT_TRUE(empty->has_more);
  EXPECT_FALSE(empty->next_before_seq);
  EXPECT_EQ(list(500, std::nullopt, std::nullopt)->memories.size(), 25u);

  auto both = list(std::nullopt, 5, 1);
  // Two cursors are refused here, while get_events accepts both and lets the before cursor win.
  EXPECT_EQ(both.error(), "INVALID_ARGUMENT: Cannot specify both before_seq and after_seq");
  auto candidates = list(std::nullopt, std::nullopt, std::nullopt, MemoryLifecycleState::Candidate);
  // The filter applies to the total as well as to the page.
  EXPECT_EQ(candidates->total_count, 1u);
  EXPECT_EQ(candidates->memories.front().key, "a-candidate");
  auto gotchas = list(std::nullopt, std::nullopt, std::nullopt, std::nullopt, MemoryCategory::Gotcha);
  EXPECT_EQ(gotchas->total_count, 0u);
  EXPECT_FALSE(gotchas->has_more);
  // Missing cursors are left out of the JSON and not written as null, while an empty list is still
  // written as [].
  EXPECT_EQ(util::compact(memory::to_json(*gotchas)), R"({"has_more":false,"memories":[],"total_count":0})");
}

}  // namespace
}  // namespace harness_test
