// A run of one operation that answers once its end is on disk, for tests that wait on the answer
// itself (the session never does: it holds the end's message back instead).
#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "operations/coordinator.hpp"

namespace test_support {

inline boost::asio::awaitable<Result<operations::model::OperationRecord>> run_operation_to_disk(
    operations::OperationCoordinator coordinator, std::string operation_id, operations::scheduler::ResourceClaim claim,
    operations::coordinator::ExecutorFactory factory, operations::coordinator::StateObserver observer) {
  auto run = operations::coordinator::run_operation(std::move(coordinator), std::move(operation_id), std::move(claim),
                                                    std::move(factory), std::move(observer));
  auto finished = co_await std::move(run);
  co_return operations::store::durable(std::move(finished));
}

}  // namespace test_support
