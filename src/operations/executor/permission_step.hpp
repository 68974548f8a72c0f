// The permission step every action passes after reading its parameters: the decision, and for a
// decision that needs the user the approval sequence, with the action's wording for each moment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "operations/executor/execution.hpp"
#include "permissions/decision.hpp"

namespace operations::executor {

// Each family words the user's denial and the time-out in its own way. A command reports the
// user's denial and the time-out as "info", says nothing for a withdrawn request, removes the card
// itself only when no answer came, and never turns an answer into a session grant.
enum class WordingFamily { file_device, harness, command };

struct Wording {
  WordingFamily family = WordingFamily::file_device;
  std::string block;    // "error" activity; "{}" takes the denial text
  std::string waiting;  // "info" activity while the user is asked
  std::optional<std::string> user_denied;    // "error" activity
  std::optional<std::string> timed_out;      // "error" activity
  std::optional<std::string> approved_once;  // "info" activity (file and device actions)
  std::optional<std::string> session_grant;  // "info" activity (file and device actions)
  bool activity_on_block = true;  // create_directory reports nothing when blocked
  // create_directory emits the view state only inside the approval sequence, never for a
  // decision made without asking nor once more after the outcome.
  bool state_outside_wait = true;
  // The file changes show their waiting entry through the mutation activity, with the
  // capability and this target.
  std::optional<std::string> waiting_target = std::nullopt;
  // allow_session: the grant lists these constituents (a composite's grant); with
  // grant_on_session false no grant is added and the caller decides from the step's answer.
  std::optional<std::vector<permissions::Capability>> grant_constituents = std::nullopt;
  bool grant_on_session = true;
};

inline constexpr const char* kFileUserDenied = "USER_DENIED: Action was denied by user on the local device.";
inline constexpr const char* kFileTimedOut = "APPROVAL_TIMEOUT: Request was not approved within 60 seconds.";
inline constexpr const char* kHarnessUserDenied = "USER_DENIED: Action was denied by user";
inline constexpr const char* kHarnessTimedOut = "APPROVAL_TIMEOUT: Request was not approved within 60 seconds";
inline constexpr const char* kCommandUserDenied = "USER_DENIED: Execution denied by user";
inline constexpr const char* kCommandTimedOut = "APPROVAL_TIMEOUT: User did not respond in time";
inline constexpr const char* kCommandWithdrawn = "APPROVAL_CANCELLED: Request was cancelled";

struct PermissionStep {
  enum class Kind { allowed, blocked, user_denied, timed_out, unavailable };
  Kind kind = Kind::allowed;
  std::string denial_text;  // blocked: the permission layer's text
  std::string error;        // the reply's error when not allowed
  bool withdrawn = false;   // timed_out because the request was withdrawn
  bool asked = false;       // the user was asked (the decision needed an approval)
  bool allow_session = false;  // ... and answered for the session
  std::string source{};     // allowed: the authorization source ("approved_once" after an approval)

  bool allowed() const { return kind == Kind::allowed; }
};

// Decides, runs the approval sequence where needed, emits the view state and the activities of
// the wording, and adds a session grant on allow_session. Fresh settings and grants are read here.
boost::asio::awaitable<PermissionStep> run_permission_step(Execution execution, permissions::PermissionRequest request,
                                                           Wording wording);

// The decision of a composite request, given the fresh settings and grants.
using CompositeDecide = std::function<permissions::PermissionDecision(
    const Settings& settings, const std::vector<permissions::SessionGrant>& grants,
    const permissions::ApprovalManager& approvals)>;

// The same step for a decision made by `decide`; an allow_session grant is for `capability` on
// `scope`.
boost::asio::awaitable<PermissionStep> run_composite_permission_step(Execution execution, CompositeDecide decide,
                                                                     permissions::Capability capability,
                                                                     permissions::GrantScope scope, Wording wording);

}  // namespace operations::executor
