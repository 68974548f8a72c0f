// Which journal writes wait for the disk. SQLite's own file layer is wrapped by one that passes
// every call through and counts the flushes of the write-ahead log; with the store's own group
// flushes beside them, the test sees every flush a power cut would depend on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <string>

#include "operations/store.hpp"
#include "support/temp_dir.hpp"
#include "util/group_flush.hpp"
#include "util/sqlite.hpp"

namespace {

using namespace operations;
using operations::model::OperationState;
using operations::model::SideEffectState;

// The count is not reset between steps, so a step's share is the difference of two readings. It is
// atomic because SQLite may call the sync method on whichever thread is using a connection.
std::atomic<int> g_log_flushes{0};
sqlite3_vfs* g_real = nullptr;

// SQLite sees a plain sqlite3_file and hands the same pointer back to the methods, so `base` must
// stay the first member for the casts to hold. The real layer's own file object lies directly
// behind this struct in the memory SQLite allocated, and `real` points there.
struct CountedFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool is_log;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real; }

// Closes the real file and frees nothing: both file objects share one block that SQLite allocated
// and releases itself.
int counted_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int counted_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int counted_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int counted_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
// The count goes up before the real sync runs, so a sync that fails is counted too. Syncs of the
// main database file, as in a checkpoint, pass through uncounted.
int counted_sync(sqlite3_file* f, int flags) {
  if (reinterpret_cast<CountedFile*>(f)->is_log) ++g_log_flushes;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int counted_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int counted_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int counted_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int counted_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int counted_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int counted_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int counted_traits(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// Outside exclusive locking, SQLite uses a write-ahead log only on files whose methods offer
// shared memory. Without these four forwards the wrapped file could not carry the log.
int counted_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int counted_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void counted_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int counted_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int counted_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), o, n, out);
}
int counted_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

// The leading 3 is the version of the method table: SQLite looks for the shared memory calls from
// version 2 and for fetch and unfetch from version 3. The entries are positional and must keep the
// order of sqlite3_io_methods. They forward without asking for the real table's version, so the
// default layer has to provide version 3 methods as well.
const sqlite3_io_methods kCountedMethods = {
    3,
    counted_close,
    counted_read,
    counted_write,
    counted_truncate,
    counted_sync,
    counted_size,
    counted_lock,
    counted_unlock,
    counted_reserved,
    counted_control,
    counted_sector,
    counted_traits,
    counted_shm_map,
    counted_shm_lock,
    counted_shm_barrier,
    counted_shm_unmap,
    counted_fetch,
    counted_unfetch,
};

int counted_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* counted = reinterpret_cast<CountedFile*>(file);
  // The real object begins at the first byte past the wrapper. If the wrapper takes 24 bytes, it
  // starts at offset 24 and has szOsFile bytes of its own, which is why the registered size is the
  // sum of the two.
  counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
  counted->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  // SQLite calls xClose even after a failed open when pMethods is not null. Starting from null,
  // and setting the table just when the real layer has set its own, keeps that rule: a real file
  // that needs closing is closed through the wrapper.
  counted->base.pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, counted->real, flags, out_flags);
  if (counted->real->pMethods != nullptr) counted->base.pMethods = &kCountedMethods;
  return rc;
}

// SQLite keeps the pointer given at registration, so the layer has static storage instead of
// living in the set-up function.
sqlite3_vfs g_counting{};

// The counting layer is the default while a test runs, and the real one again after it.
struct FlushCounting : ::testing::Test {
  static void SetUpTestSuite() {
    g_real = sqlite3_vfs_find(nullptr);
    ASSERT_NE(g_real, nullptr);
    // The copy keeps the real layer's other calls, such as delete, access and the clock, together
    // with the pAppData they may rely on. The lines below replace just what the wrapper needs to
    // differ in.
    g_counting = *g_real;
    g_counting.zName = "flush-counting";
    g_counting.szOsFile = static_cast<int>(sizeof(CountedFile)) + g_real->szOsFile;
    g_counting.xOpen = counted_open;
    g_counting.pNext = nullptr;
    // The 1 makes this layer the default, so it serves connections that name no layer. Suite
    // set-up runs before the fixture object is constructed, so no file of the test is opened ahead
    // of it.
    ASSERT_EQ(sqlite3_vfs_register(&g_counting, 1), SQLITE_OK);
  }
  static void TearDownTestSuite() {
    sqlite3_vfs_unregister(&g_counting);
    // Registering a layer that is already in SQLite's list does not add it twice; here it makes
    // the real one the default again.
    sqlite3_vfs_register(g_real, 1);
  }

  test_support::TempDir dir;
  std::string path = dir.file("data/harness.db").string();

  // `count` finished operations of the device, written in one go: the purge then has a surplus.
  void prefill(int count) {
    auto c = sqlite::open(path);
    ASSERT_TRUE(c);
    std::string sql = "BEGIN;";
    for (int n = 0; n < count; ++n) {
      const std::string id = "'old-" + std::to_string(n) + "'";
      // A completion time of 1 keeps the age rule out of the test: at a `now` of 2000 the
      // seven-day limit lies far below zero, so the per-device cap alone decides what a purge
      // deletes. The rows get no request keys.
      sql += "INSERT INTO operations (operation_id, request_id, device_id, action, protocol_version, authority, state, "
             "side_effect_state, created_at, updated_at, started_at, completed_at, request_fingerprint) VALUES (" +
             id + ", " + id + ", 'dev-1', 'read_file', 1, 'desktop', 'completed', 'none', 1, 1, 1, 1, '" +
             std::string(64, 'a') + "');";
    }
    sql += "COMMIT;";
    ASSERT_TRUE(sqlite::exec(c->get(), sql));
  }
};

TEST_F(FlushCounting, EveryStepWaitsForTheDiskButThoseARestartTreatsAlike) {
  // Were another layer the default, the counter would stay at zero and SQLite's own log flushes
  // would go unseen in the steps that expect none.
  ASSERT_EQ(std::string(sqlite3_vfs_find(nullptr)->zName), "flush-counting");
  {
    auto created = OperationStore::open(path);  // lays out the schema
    ASSERT_TRUE(created) << created.error();
  }
  prefill(static_cast<int>(store::kMaxTerminalPerDevice));
  auto opened = OperationStore::open(path);
  ASSERT_TRUE(opened) << opened.error();
  const OperationStore journal = *opened;

  const std::int64_t now = 2'000;
  AcceptOperation request;
  request.operation_id = "op-1";
  request.request_id = "req-1";
  request.device_id = "dev-1";
  request.action = "read_file";
  request.created_at = now;
  request.request_fingerprint = std::string(64, 'a');
  TerminalUpdate done{OperationState::Completed, SideEffectState::None, R"({"ok":true})", std::nullopt, now};
  AcceptOperation second = request;
  second.operation_id = "op-2";
  second.request_id = "req-2";
  AcceptOperation third = request;
  third.operation_id = "op-3";
  third.request_id = "req-3";
  AcceptOperation fourth = request;
  fourth.operation_id = "op-4";
  fourth.request_id = "req-4";
  AcceptOperation fifth = request;
  fifth.operation_id = "op-5";
  fifth.request_id = "req-5";
  // The answers the session loop takes without waiting: each is told only once its ticket is on disk.
  std::uint64_t ticket = 0;
  // Reads `ticket` when it runs, not when it is defined, so it waits for whatever the step before
  // it stored there.
  auto on_disk = [&] { return util::group_flush::flush_through(*journal.log(), ticket).has_value(); };
  // Reads the record and moves it in one call; true when it moved.
  auto advanced = [&](const char* id, OperationState from, OperationState to) {
    auto moved = durable(journal.advance(id, from, to, now));
    return moved && moved->moved;
  };

  struct Step {
    const char* name;
    std::function<bool()> run;
    bool waits_for_the_disk;
  };
  // The order is part of the test. The device starts exactly at the cap. The finish of op-1 goes
  // one over and its own purge brings it back, so the next purge deletes 0. The cancel of op-2
  // goes one over again and leaves it there, so the following purge deletes 1.
  const Step steps[] = {
      {"accept", [&] { return durable(journal.accept(request)).has_value(); }, true},
      {"created -> queued",
       [&] { return durable(journal.transition("op-1", OperationState::Created, OperationState::Queued, now)).has_value(); },
       false},
      {"queued -> running",
       [&] { return durable(journal.transition("op-1", OperationState::Queued, OperationState::Running, now)).has_value(); },
       true},
      // The finish takes the surplus it makes with it, in its own commit: a purge finds none left.
      {"finish", [&] { return durable(journal.finish("op-1", done, now)).has_value(); }, true},
      {"purge after the finish",
       [&] {
         auto purged = durable(journal.purge_terminal(now));
         return purged && *purged == 0;
       },
       false},
      {"accept after the purge", [&] { return durable(journal.accept(second)).has_value(); }, true},
      {"cancel", [&] { return durable(journal.request_cancel("op-2", now)).has_value(); }, true},
      {"purge of the surplus the cancel made",
       [&] {
         auto purged = durable(journal.purge_terminal(now));
         return purged && *purged == 1;
       },
       false},
      // The level the purge lowered is back: the next accept waits again.
      {"accept after a purge that deleted", [&] { return durable(journal.accept(fifth)).has_value(); }, true},
      {"accept without waiting",
       [&] {
         auto accepted = journal.accept(third);
         ticket = accepted.ticket;
         return accepted.answer.has_value() && ticket > 0;
       },
       false},
      {"the accept's ticket", on_disk, true},
      {"created -> queued, then the wait before \"queued\" is told",
       [&] {
         // The transition costs no flush by itself, as the second step shows; the flush expected
         // here comes from wait_until_durable.
         return durable(journal.transition("op-3", OperationState::Created, OperationState::Queued, now)).has_value() &&
                journal.wait_until_durable().has_value();
       },
       true},
      {"read without waiting",
       [&] {
         auto read = journal.get("op-3");
         ticket = read.ticket;
         return read.answer.has_value() && read.answer->has_value();
       },
       false},
      {"cancel without waiting",
       [&] {
         auto cancelled = journal.request_cancel("op-3", now);
         ticket = cancelled.ticket;
         return cancelled.answer.has_value();
       },
       false},
      {"the cancel's ticket", on_disk, true},
      // The coordinator's steps that read and move in one call flush as the plain ones do.
      {"accept of a fourth", [&] { return durable(journal.accept(fourth)).has_value(); }, true},
      {"created -> queued, read and moved at once",
       [&] { return advanced("op-4", OperationState::Created, OperationState::Queued); },
       false},
      {"queued -> running, read and moved at once",
       [&] { return advanced("op-4", OperationState::Queued, OperationState::Running); },
       true},
      // A run that does not wait: its steps are told behind their tickets, and whoever reads the
      // record through the waiting read waits for them.
      {"created -> queued of the fifth",
       [&] { return advanced("op-5", OperationState::Created, OperationState::Queued); },
       false},
      {"queued -> running without waiting",
       [&] {
         auto moved = journal.advance("op-5", OperationState::Queued, OperationState::Running, now);
         ticket = moved.ticket;
         return moved.answer && moved.answer->moved && ticket > 0;
       },
       false},
      {"finish without waiting",
       [&] {
         auto finished = journal.finish("op-5", done, now);
         // The finish must get a later ticket than the move to running, so that waiting for the
         // last one covers both changes.
         const bool later = finished.ticket > ticket;
         ticket = finished.ticket;
         return finished.answer.has_value() && later;
       },
       false},
      {"a read of the ended record, which waits for its end",
       [&] {
         auto read = durable(journal.get("op-5"));
         return read && *read && (*read)->state == OperationState::Completed &&
                util::group_flush::standing(*journal.log(), ticket) == util::group_flush::Standing::durable;
       },
       true},
  };
  // Adds the log syncs SQLite makes itself to those the store makes on its own, so a flush is seen
  // whichever of the two issues it.
  auto flushes_so_far = [&] { return static_cast<std::uint64_t>(g_log_flushes.load()) + journal.log_flushes(); };
  for (const auto& step : steps) {
    const std::uint64_t before = flushes_so_far();
    // A failed step ends the test, because later steps build on the states and tickets it leaves.
    // The flush counts below are merely expected, so one wrong count does not hide the next.
    ASSERT_TRUE(step.run()) << step.name;
    const std::uint64_t flushes = flushes_so_far() - before;
    if (step.waits_for_the_disk) {
      EXPECT_GE(flushes, 1u) << step.name;
    } else {
      EXPECT_EQ(flushes, 0u) << step.name;
    }
  }
  // The log is flushed by the store, in groups, not by SQLite at each commit.
  EXPECT_GE(journal.log_flushes(), 5u);
}

}  // namespace
