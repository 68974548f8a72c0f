// Reply objects.
#include "operations/executor/reply.hpp"

namespace operations::executor {

util::Json success_reply(const std::string& request_id, util::Json result,
                         std::optional<std::string_view> journal_warning) {
  util::Json reply = util::Json::object();
  reply["type"] = "result";
  reply["request_id"] = request_id;
  reply["ok"] = true;
  reply["result"] = std::move(result);
  // The warning does not touch "ok": an action that succeeded but could not be journaled still
  // reports success. The key is absent, not null, when there is no warning.
  if (journal_warning) reply["journal_warning"] = std::string(*journal_warning);
  return reply;
}

util::Json failure_reply(const std::string& request_id, std::string error,
                         std::optional<std::string_view> journal_warning, std::optional<util::Json> error_details) {
  util::Json reply = util::Json::object();
  reply["type"] = "result";
  reply["request_id"] = request_id;
  reply["ok"] = false;
  reply["error"] = std::move(error);
  if (journal_warning) reply["journal_warning"] = std::string(*journal_warning);
  if (error_details) reply["error_details"] = std::move(*error_details);
  return reply;
}

util::Json unsupported_action_reply(const std::string& request_id, std::string_view action) {
  return failure_reply(request_id, fill("Unsupported action '{}'", action));
}

std::string fill(std::string_view form, std::string_view value) {
  std::string out(form);
  // The inserted value is not scanned again, so braces inside it stay as they are, and a form
  // without "{}" comes back unchanged. fill("{} and {}", "a") gives "a and {}".
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace operations::executor
