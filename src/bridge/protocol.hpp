// The control-plane wire protocol as the session writes it: the hello, heartbeats, operation
// envelopes, reconcile batches and control results (the socket address and the reading rules of
// incoming fields have headers of their own, included here). Messages built as maps (util::Json)
// come out with sorted keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/identifier.hpp"
#include "bridge/socket_address.hpp"
#include "bridge/wire_fields.hpp"
#include "net/endpoint.hpp"
#include "operations/model.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace bridge {

inline constexpr std::size_t kReconcileBatch = 100;


// The records that start-up reconciliation ended, in its order.
using ReconcileInput = std::vector<std::shared_ptr<const operations::model::OperationRecord>>;

// What the hello tells of the device, read from the settings.
struct DeviceDescription {
  std::string device_id;
  std::string name;
  std::vector<std::string> allowed_roots;
};

util::Json hello_message(const DeviceDescription& device);
std::string heartbeat_text();

util::Json to_envelope(const operations::model::OperationRecord& record);

// The reconciled records as "operation_reconcile" texts of at most 100 envelopes each, in order;
// none for no record.
std::vector<std::string> reconcile_batches(const ReconcileInput& records);

util::Json control_result_ok(const std::string& control_request_id, const operations::model::OperationRecord& record);
util::Json control_result_error(const std::string& control_request_id, std::string code, std::string message);

}  // namespace bridge
