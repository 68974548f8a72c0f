// Thread-pool runtime.
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace runtime {

Runtime::~Runtime() { pool.join(); }

std::shared_ptr<Runtime> make_runtime(std::size_t threads) {
  return std::make_shared<Runtime>(threads < 8 ? 8 : threads);
}

boost::asio::any_io_executor executor(Runtime& rt) { return rt.pool.get_executor(); }

void spawn(Runtime& rt, std::function<void()> job) {
  boost::asio::post(rt.pool, [job = std::move(job)]() {
    try {
      job();
    } catch (...) {
    }
  });
}

void spawn_task(Runtime& rt, boost::asio::awaitable<void> task) {
  boost::asio::post(rt.pool, [executor = executor(rt), task = std::move(task)]() mutable {
    boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
  });
}

void shutdown(Runtime& rt) { rt.pool.join(); }

}  // namespace runtime
