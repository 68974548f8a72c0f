// Opening the harness store; the operations over the connection live beside it.
#include "harness/store.hpp"

#include "harness/db_open.hpp"

namespace harness {

Result<std::shared_ptr<HarnessStore>> HarnessStore::open(const std::string& path) {
  auto conn = open_harness_database(path);
  if (!conn) return fail(conn.error());
  auto guarded = std::make_shared<GuardedConnection>();
  guarded->connection = std::move(*conn);
  auto store = std::make_shared<HarnessStore>();
  store->path = path;
  store->connection = std::move(guarded);
  store->journal_degraded = std::make_shared<std::atomic<bool>>(false);
  return store;
}

}  // namespace harness
