// Crash safety: a child process making a change is killed (SIGKILL) at each durable step, then
// the store's start-up recovery runs. The file is entirely old or entirely new, the old content
// is never lost, and the history lists exactly the committed changes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string_view>

#include "files/history_store.hpp"
#include "history_fixture.hpp"

namespace {

using namespace history_test;

struct Crash {
  std::string step;  // where the child stops; "" lets it finish
  std::string tool;
  bool file_new;     // after recovery the file holds the new content
  bool listed;       // and the change is in the history
};

class HistoryRecovery : public HistoryTest {
 protected:
  // Runs `work` in a child that reports reaching `step` through the probe it is given and waits
  // there to be killed; `work` answers the child's exit status. Answers whether the child was
  // killed at the step (true) or finished (false).
  bool stop_child_at(const std::string& step, const std::function<int(const mutation::StepProbe&)>& work) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      const mutation::StepProbe stop_at = [&](std::string_view reached) {
        if (reached != step) return;
        (void)!::write(fds[1], reached.data(), reached.size());
        for (;;) ::pause();
      };
      ::_exit(work(stop_at));
    }
    ::close(fds[1]);
    std::string reached(64, '\0');
    ssize_t n = ::read(fds[0], reached.data(), reached.size());
    ::close(fds[0]);
    const bool stopped = n > 0;
    if (stopped) {
      EXPECT_EQ(reached.substr(0, static_cast<std::size_t>(n)), step);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (stopped) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    return stopped;
  }

  // Runs one change in a child, killed at `step`.
  bool run_child_until(const std::string& step, const std::string& tool, const std::string& name,
                       const std::string& text) {
    return stop_child_at(step, [&](const mutation::StepProbe& stop_at) {
      auto store = open();
      store->options.probe = stop_at;  // the steps of this change, not of the start-up settlement
      const bool must_exist = tool != "create_file";
      auto target = file_policy::revalidate_mutation_target(file(name), {root}, must_exist, std::nullopt);
      if (!target) return 2;
      auto prepared = store->prepare_snapshot(tool, target->path, target->current_text, text, 1, 1);
      if (!prepared) return 3;
      const mutation::WriteOptions steps{.temp_name = prepared->temp_name, .probe = stop_at};
      auto written = must_exist ? mutation::atomic_write_file(target->path, text, {}, steps)
                                : mutation::atomic_create_file(target->path, text, {}, steps);
      if (!written) return 4;
      stop_at("renamed");
      auto committed = store->commit_snapshot(*prepared);
      return committed ? 0 : 5;
    });
  }
};

// Runs `body` in a traced child and kills it the moment a call that creates a pending record
// returns, before a byte of the record is written. Answers whether it was killed there.
bool kill_once_a_pending_record_is_created(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool creating = false, killed = false, ended = false;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) break;
    deliver = 0;
    if (::waitpid(pid, &status, 0) != pid) break;
    if ((ended = WIFEXITED(status) || WIFSIGNALED(status))) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) break;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      creating = false;
      if (info.entry.nr != SYS_openat || (info.entry.args[2] & O_CREAT) == 0) continue;
      char path[4096] = {};
      iovec local{path, sizeof path - 1}, remote{reinterpret_cast<void*>(info.entry.args[1]), sizeof path - 1};
      if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) <= 0) continue;
      creating = std::string_view(path).ends_with(".pending.json");
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && creating && !info.exit.is_error) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
  }
  return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(HistoryRecovery, KilledAtEveryStepOfAChange) {
  const std::vector<Crash> cases = {
      {"backup", "write_file", false, false},
      {"pending", "write_file", false, false},
      {"temp-created", "write_file", false, false},
      {"temp-written", "write_file", false, false},
      {"renamed", "write_file", true, true},
      {"journal", "write_file", true, true},
      {"index-temp", "write_file", true, true},
      {"", "write_file", true, true},
      {"pending", "create_file", false, false},
      {"temp-created", "create_file", false, false},
      {"temp-written", "create_file", false, false},
      {"renamed", "create_file", true, true},
      {"backup", "patch_file", false, false},
      {"temp-written", "patch_file", false, false},
      {"journal", "create_file", true, true},
      {"index-temp", "patch_file", true, true},
  };
  for (const auto& c : cases) {
    const std::string label = c.tool + " killed at " + (c.step.empty() ? "nothing" : c.step);
    fs::remove_all(folder);
    fs::remove_all(root);
    fs::create_directories(root);
    put("earlier.txt", "e0");
    const bool creates = c.tool == "create_file";
    if (!creates) put("notes.txt", "old content\n");
    // One change committed before, which every recovery must keep.
    auto earlier = change(*open(), "write_file", "earlier.txt", "e1");
    ASSERT_TRUE(earlier) << earlier.error();

    clock.advance(10);
    EXPECT_EQ(run_child_until(c.step, c.tool, "notes.txt", "new content\n"), !c.step.empty()) << label;

    auto store = open();  // the next start
    const std::string now = read(file("notes.txt"));
    EXPECT_EQ(now, c.file_new ? "new content\n" : (creates ? "<missing>" : "old content\n")) << label;
    auto listed = store->list_history();
    ASSERT_EQ(listed.size(), c.listed ? 2u : 1u) << label;
    EXPECT_EQ(listed.back().change_id, earlier->change_id) << label;
    // Nothing is left half-settled: no pending record, no conflict, no orphan record, no
    // temporary beside the file or in the history, and a backup only for each listed change.
    std::size_t backups = 0;
    for (const auto& name : names_in(folder)) {
      EXPECT_EQ(name.find(".pending.json"), std::string::npos) << label << ": " << name;
      EXPECT_EQ(name.find(".conflict.json"), std::string::npos) << label << ": " << name;
      EXPECT_FALSE(name.ends_with(".tmp")) << label << ": " << name;
      backups += name.ends_with(".bak");
    }
    EXPECT_EQ(backups, static_cast<std::size_t>(std::count_if(listed.begin(), listed.end(), [](const auto& r) {
                return r.backup_file.has_value();
              }))) << label;
    const std::vector<std::string> in_root =
        creates && !c.file_new ? std::vector<std::string>{"earlier.txt"} : std::vector<std::string>{"earlier.txt", "notes.txt"};
    EXPECT_EQ(names_in(root), in_root) << label;
    if (c.listed) {
      // The old content is never lost: undoing the listed change brings it back.
      auto undone = store->rollback(listed.front().change_id, {root});
      ASSERT_TRUE(undone) << label << ": " << undone.error();
      EXPECT_EQ(read(file("notes.txt")), creates ? "<missing>" : "old content\n") << label;
    }
    // A second start changes nothing more.
    EXPECT_EQ(ids(open()->list_history()), ids(listed)) << label;
  }
}

// The window's undo, killed at each of its durable steps: the file is the changed one or the
// restored one, and after the next start nothing but the file lies beside it, nothing of the undo
// in the history, and the change can still be undone.
TEST_F(HistoryRecovery, KilledAtEveryStepOfAnUndo) {
  struct Case {
    std::string step;  // "" lets the undo finish
    std::string tool;
    bool deleted_since;  // the file was deleted after the change: the undo recreates it
    bool restored;       // after the kill the file holds the old content
  };
  std::vector<Case> cases;
  for (const auto& tool : {"write_file", "patch_file"})
    for (bool deleted : {false, true})
      for (const auto& [step, restored] : std::vector<std::pair<std::string, bool>>{
               {"undo-named", false}, {"temp-created", false}, {"temp-written", false}, {"renamed", true}, {"", true}})
        cases.push_back({step, tool, deleted, restored});
  for (const auto& c : cases) {
    const std::string label = c.tool + (c.deleted_since ? ", file deleted," : "") + " undo killed at " +
                              (c.step.empty() ? "nothing" : c.step);
    fs::remove_all(folder);
    fs::remove_all(root);
    fs::create_directories(root);
    put("notes.txt", "old content\n");
    auto changed = change(*open(), c.tool, "notes.txt", "new content\n");
    ASSERT_TRUE(changed) << label << ": " << changed.error();
    if (c.deleted_since) fs::remove(file("notes.txt"));

    const bool killed = stop_child_at(c.step, [&](const mutation::StepProbe& stop_at) {
      auto store = open();
      store->options.probe = stop_at;
      return store->rollback(changed->change_id, {root}) ? 0 : 2;
    });
    EXPECT_EQ(killed, !c.step.empty()) << label;

    auto store = open();  // the next start
    const std::string unchanged = c.deleted_since ? "<missing>" : "new content\n";
    EXPECT_EQ(read(file("notes.txt")), c.restored ? "old content\n" : unchanged) << label;
    const std::vector<std::string> in_root =
        c.deleted_since && !c.restored ? std::vector<std::string>{} : std::vector<std::string>{"notes.txt"};
    EXPECT_EQ(names_in(root), in_root) << label;
    for (const auto& name : names_in(folder)) {
      EXPECT_FALSE(name.ends_with(".undo.json")) << label << ": " << name;
      EXPECT_FALSE(name.ends_with(".tmp")) << label << ": " << name;
    }
    EXPECT_EQ(ids(store->list_history()), std::vector<std::string>{changed->change_id}) << label;
    if (!c.restored) {
      auto undone = store->rollback(changed->change_id, {root});
      ASSERT_TRUE(undone) << label << ": " << undone.error();
      EXPECT_EQ(read(file("notes.txt")), "old content\n") << label;
    }
  }
}

// An undo that cannot name its temporary first writes nothing.
TEST_F(HistoryRecovery, AnUndoThatCannotRecordItsTemporaryChangesNothing) {
  put("notes.txt", "old content\n");
  auto store = open();
  auto changed = change(*store, "write_file", "notes.txt", "new content\n");
  ASSERT_TRUE(changed) << changed.error();
  fs::create_directory(store->undo_path(changed->change_id));  // its record's name is taken
  auto undone = store->rollback(changed->change_id, {root});
  ASSERT_FALSE(undone);
  EXPECT_TRUE(undone.error().starts_with("ROLLBACK_SNAPSHOT_FAILED: Cannot record the undo's temporary file: "))
      << undone.error();
  EXPECT_EQ(read(file("notes.txt")), "new content\n");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"notes.txt"});
}

TEST_F(HistoryRecovery, PendingRecordsAreSettledByTheTargetsHash) {
  put("edited.txt", "old");
  put("gone.txt", "old");
  auto store = open();
  struct Pending {
    std::string tool, name;
    std::optional<std::string> old_bytes;
    std::function<void()> meanwhile;
    std::string outcome;  // "listed", "discarded", "conflict"
  };
  const std::vector<Pending> cases = {
      {"write_file", "edited.txt", "old", [&] { put("edited.txt", "someone else's edit"); }, "conflict"},
      {"write_file", "gone.txt", "old", [&] { fs::remove(file("gone.txt")); }, "conflict"},
      {"create_file", "never.txt", std::nullopt, [] {}, "discarded"},
      {"create_file", "other.txt", std::nullopt, [&] { put("other.txt", "not what was written"); }, "conflict"},
  };
  std::vector<mutation::PreparedSnapshot> prepared;
  for (const auto& c : cases) {
    auto p = store->prepare_snapshot(c.tool, file(c.name), c.old_bytes, "new", 1, 1);
    ASSERT_TRUE(p);
    c.meanwhile();
    prepared.push_back(*p);
  }
  auto reopened = open();
  EXPECT_TRUE(reopened->list_history().empty());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& p = prepared[i];
    EXPECT_FALSE(present(p.pending_path)) << cases[i].name;
    EXPECT_EQ(present(reopened->conflict_path(p.change_id)), cases[i].outcome == "conflict") << cases[i].name;
    // A conflict keeps its backup for good.
    if (p.backup_path) {
      EXPECT_EQ(read(*p.backup_path), "old") << cases[i].name;
    }
  }
  EXPECT_EQ(read(file("edited.txt")), "someone else's edit");
}

TEST_F(HistoryRecovery, ARecordNamingADeviceIsSetAsideWithoutReadingIt) {
  auto store = open();
  auto p = store->prepare_snapshot("write_file", "/dev/zero", std::string("old"), "new", 1, 1);
  ASSERT_TRUE(p);
  auto reopened = open();  // would never finish if it read the device
  EXPECT_TRUE(present(reopened->conflict_path(p->change_id)));
  EXPECT_TRUE(reopened->list_history().empty());
}

TEST_F(HistoryRecovery, UnreadableAndForgedPendingRecordsAreLeftAlone) {
  put("notes.txt", "old");
  auto store = open();
  auto p = store->prepare_snapshot("write_file", file("notes.txt"), std::string("old"), "new", 1, 1);
  ASSERT_TRUE(p);
  // A record copied under another id's name, and one that is not JSON.
  const std::string other = "chg_" + std::string(32, 'b');
  fs::rename(p->pending_path, store->pending_path(other));
  ASSERT_TRUE(test_support::write_file(store->pending_path("chg_" + std::string(32, 'c')), "{"));
  auto before = names_in(folder);
  auto reopened = open();
  EXPECT_TRUE(reopened->list_history().empty());
  EXPECT_EQ(names_in(folder), before);
  EXPECT_EQ(read(*p->backup_path), "old");  // the backup a forged record names is not deleted either
}

TEST_F(HistoryRecovery, AnEmptyPendingRecordGoesOnceItIsAMinuteOld) {
  // A crash while the record itself was written leaves it empty; a change in progress in another
  // process may still be writing a fresh one.
  const std::string empty = open()->pending_path("chg_" + std::string(32, 'e'));
  ASSERT_TRUE(test_support::write_file(empty, ""));
  struct stat st {};
  ASSERT_EQ(::stat(empty.c_str(), &st), 0);
  const std::int64_t written_at = static_cast<std::int64_t>(st.st_mtime) * 1000;
  clock.set(written_at + 30'000);
  open();
  EXPECT_TRUE(present(empty));
  clock.set(written_at + 61'000);
  open();
  EXPECT_FALSE(present(empty));
}

TEST_F(HistoryRecovery, TheIndexIsRebuiltNewestFirstAndCutToFifty) {
  put("notes.txt", "v0");
  auto store = open();
  std::vector<mutation::ChangeRecord> made;
  for (int i = 1; i <= 52; ++i) {
    auto r = change(*store, "write_file", "notes.txt", "v" + std::to_string(i));
    ASSERT_TRUE(r);
    made.push_back(*r);
  }
  // The index is lost; the journal entries (the newest 50) rebuild it with their preparation times.
  fs::remove(folder + "/index.json");
  auto listed = open()->list_history();
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front().change_id, made.back().change_id);
  EXPECT_EQ(listed.back().change_id, made[2].change_id);

  // Records of the old index without a journal entry are kept after the journal entries.
  const std::string extra = "chg_" + std::string(32, 'd');
  mutation::ChangeRecord stray = made.back();
  stray.change_id = extra;
  stray.backup_file = store->backup_path(extra);
  stray.created_at = 1;  // the oldest: cut
  auto index = listed;
  index.push_back(stray);
  ASSERT_TRUE(store->save_index(index));
  ASSERT_TRUE(test_support::write_file(*stray.backup_file, "stray backup"));
  auto recut = open()->list_history();
  EXPECT_EQ(ids(recut), ids(listed));
  EXPECT_FALSE(present(*stray.backup_file));
}

TEST_F(HistoryRecovery, AFailedSaveWarnsAndDeletesNothing) {
  put("notes.txt", "v0");
  auto store = open();
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(change(*store, "write_file", "notes.txt", "v" + std::to_string(i)));
  // 51 journal entries (one written behind the index's back) and an index that cannot be replaced.
  auto p = store->prepare_snapshot("write_file", file("notes.txt"), std::string("v51"), "v52", 1, 1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(mutation::atomic_write_file(file("notes.txt"), "v52"));
  fs::remove(folder + "/index.json");
  fs::create_directories(folder + "/index.json");
  const auto before = names_in(folder);
  ::testing::internal::CaptureStderr();
  open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "WARNING: Failed to save reconciled history index: ROLLBACK_SNAPSHOT_FAILED: Failed to atomic rename "
            "index file: Is a directory (os error 21)\n");
  // The pending record was settled (renamed), but no evicted backup or entry was deleted.
  auto after = names_in(folder);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(present(store->journal_path(p->change_id)));
}

TEST_F(HistoryRecovery, AChangeKilledWhileItsPendingRecordIsWrittenIsSettledOnceAMinuteOld) {
  // The record is created empty and the kill lands before it is written: the start that comes
  // within the minute keeps it and its backup (another process may still be writing such a
  // record); the first start after it removes both, and the file was never touched.
  for (const std::string tool : {"write_file", "create_file"}) {
    fs::remove_all(folder);
    fs::remove_all(root);
    fs::create_directories(root);
    const bool creates = tool == "create_file";
    if (!creates) put("notes.txt", "old content\n");
    open();
    ASSERT_TRUE(kill_once_a_pending_record_is_created([&] {
      auto store = open();
      auto target = file_policy::revalidate_mutation_target(file("notes.txt"), {root}, !creates, std::nullopt);
      if (!target) ::_exit(2);
      (void)store->prepare_snapshot(tool, target->path, target->current_text, "new content\n", 1, 1);
      ::_exit(3);
    })) << tool;

    std::string pending;
    std::size_t backups = 0;
    for (const auto& name : names_in(folder)) {
      if (name.ends_with(".pending.json")) pending = folder + "/" + name;
      backups += name.ends_with(".bak");
    }
    ASSERT_FALSE(pending.empty()) << tool;
    EXPECT_EQ(fs::file_size(pending), 0u) << tool;
    EXPECT_EQ(backups, creates ? 0u : 1u) << tool;
    const auto left = names_in(folder);

    struct stat st {};
    ASSERT_EQ(::stat(pending.c_str(), &st), 0);
    const std::int64_t written_at = static_cast<std::int64_t>(st.st_mtime) * 1000;
    clock.set(written_at + 30'000);
    EXPECT_TRUE(open()->list_history().empty()) << tool;
    EXPECT_EQ(names_in(folder), left) << tool;

    clock.set(written_at + 61'000);
    EXPECT_TRUE(open()->list_history().empty()) << tool;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"index.json"}) << tool;
    EXPECT_EQ(read(file("notes.txt")), creates ? "<missing>" : "old content\n") << tool;
    EXPECT_EQ(names_in(root), creates ? std::vector<std::string>{} : std::vector<std::string>{"notes.txt"}) << tool;
  }
}

}  // namespace
