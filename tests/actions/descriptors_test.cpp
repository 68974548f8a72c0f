// The action table: every row holds a value in every column, and the columns that other rules
// lean on agree with each other. (A row that leaves a column out does not even compile in the
// warnings-as-errors build: -Wextra reports the missing field initializer.)
#include "actions/descriptors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using actions::ClaimKind;
using actions::JournalEntry;
using actions::SnapshotPolicy;

bool known(ClaimKind kind) {
  switch (kind) {
    case ClaimKind::File:
    case ClaimKind::Directory:
    case ClaimKind::Command:
    case ClaimKind::Workspace:
    case ClaimKind::Memory:
    case ClaimKind::Retention:
    case ClaimKind::Admitted: return true;
  }
  return false;
}

bool known(SnapshotPolicy policy) {
  switch (policy) {
    case SnapshotPolicy::BoundedContent:
    case SnapshotPolicy::BoundedStreams:
    case SnapshotPolicy::MetadataOnly: return true;
  }
  return false;
}

bool known(JournalEntry entry) {
  switch (entry) {
    case JournalEntry::None:
    case JournalEntry::Read:
    case JournalEntry::Discovery:
    case JournalEntry::Mutation:
    case JournalEntry::Execution: return true;
  }
  return false;
}

// A fixed list of advertised names: its places run 0, 1, 2, ... with no gap and no repeat.
void expect_dense(std::uint8_t actions::ActionDescriptor::*place, const std::vector<std::string_view>& names,
                  const char* list) {
  std::set<std::uint8_t> places;
  for (const auto& d : actions::descriptors()) {
    if (d.*place == actions::kNotListed) continue;
    EXPECT_TRUE(places.insert(d.*place).second) << list << ": place " << int(d.*place) << " twice";
    ASSERT_LT(d.*place, names.size()) << list;
    EXPECT_EQ(names[d.*place], d.name) << list;
  }
  EXPECT_EQ(places.size(), names.size()) << list << ": a place without a name";
  for (std::string_view name : names) EXPECT_FALSE(name.empty()) << list;
}

TEST(ActionTable, EveryRowHoldsEveryColumnAndTheColumnsAgree) {
  std::set<std::string_view> names;
  std::set<std::string_view> labels;
  for (std::size_t i = 0; i < actions::kActionCount; ++i) {
    const auto& d = actions::descriptors()[i];
    const std::string row = "row " + std::to_string(i) + " (" + std::string(d.name) + ")";
    EXPECT_EQ(actions::index_of(d.action), i) << row;
    EXPECT_EQ(&actions::descriptor(d.action), &d) << row;
    EXPECT_EQ(actions::find(d.name), &d) << row;
    EXPECT_FALSE(d.name.empty()) << row;
    EXPECT_FALSE(d.label.empty()) << row;
    EXPECT_TRUE(names.insert(d.name).second) << row << ": name twice";
    EXPECT_TRUE(labels.insert(d.label).second) << row << ": label twice";
    EXPECT_TRUE(known(d.claim)) << row;
    EXPECT_TRUE(known(d.snapshot)) << row;
    EXPECT_TRUE(known(d.journal)) << row;

    // An action that asks first changes something: it claims its resource alone.
    EXPECT_TRUE(!d.asks_first || d.exclusive) << row;
    // A plain read neither asks first nor confirms a change.
    EXPECT_TRUE(!d.reads_only || !(d.asks_first || d.confirmed_on_success)) << row;
    // The admitted-workspace claim is always held alone.
    EXPECT_TRUE(d.claim != ClaimKind::Admitted || d.exclusive) << row;
    // Only a file write has a commit boundary; it is journalled as a mutation.
    if (d.commit_boundary) {
      EXPECT_EQ(d.claim, ClaimKind::File) << row;
      EXPECT_TRUE(d.exclusive && d.asks_first && d.confirmed_on_success) << row;
      EXPECT_EQ(d.journal, JournalEntry::Mutation) << row;
    }
    // Only the primitive file and command actions write a journal entry of their own.
    if (d.journal != JournalEntry::None) {
      EXPECT_TRUE(d.claim == ClaimKind::File || d.claim == ClaimKind::Directory || d.claim == ClaimKind::Command)
          << row;
      EXPECT_EQ(d.journal == JournalEntry::Read || d.journal == JournalEntry::Discovery, d.reads_only) << row;
    }
  }
  expect_dense(&actions::ActionDescriptor::hello_place, actions::hello_names(), "hello");
  expect_dense(&actions::ActionDescriptor::device_info_place, actions::device_info_names(), "device info");
}

TEST(ActionTable, FindsOnlyExactNames) {
  for (std::string_view name : {"", "Read_File", "READ_FILE", "read_file ", " read_file", "read_fil", "get_retention_executions",
                                "update_memory_status"}) {
    EXPECT_EQ(actions::find(name), nullptr) << name;
  }
  EXPECT_EQ(actions::find(std::string_view("read_file\0x", 11)), nullptr);
}

}  // namespace
