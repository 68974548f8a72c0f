// run_command's credentials.
#include "operations/executor/command_credentials.hpp"

#include "execution/authenticated_git.hpp"
#include "execution/executable.hpp"
#include "execution/git_environment.hpp"
#include "execution/github_token.hpp"
#include "execution/sandbox_launch.hpp"
#include "execution/scrub.hpp"
#include "platform/dirs.hpp"
#include "util/text.hpp"

namespace operations::executor {
namespace {

// Every Allowed Root, not only those in scope for this run: a program any command can write
// is no place for the token.
std::vector<std::string> every_root(const Host& host, const std::vector<std::string>& roots) {
  std::vector<std::string> all = roots;
  if (host.settings) {
    for (auto& root : host.settings().allowed_roots) all.push_back(std::move(root));
  }
  return all;
}

std::optional<std::string> lookup_token(const Host& host, const std::vector<std::string>& roots) {
  if (host.github_token) return host.github_token(roots);
  return execution::GitHubCredentialBroker::resolve_token(execution::device_token_lookup(roots));
}

}  // namespace

Result<CommandCredentials> prepare_command_credentials(const Host& host, std::string_view program,
                                                       const std::vector<std::string>& args,
                                                       const std::optional<execution::Environment>& request_env,
                                                       const std::string& executable, const std::string& cwd,
                                                       const std::vector<std::string>& roots) {
  CommandCredentials out;
  // A link named git or gh that leads to another program runs as that program.
  const bool credential_family = program == "git" || program == "gh";
  if (credential_family && execution::program_name(executable) != program) {
    out.environment = execution::sanitize_environment_strict(request_env);
    out.note = "No GitHub token given: " + util::lossy_utf8(executable) + " is not the " + std::string(program) +
               " program it is named after";
    return out;
  }
  const bool authenticated_git = execution::is_authenticated_git_operation(program, args);
  std::optional<execution::AuthenticatedGitAdmission> admission;
  if (authenticated_git) {
    auto checked = execution::validate_authenticated_git_operation(args, cwd, roots);
    if (!checked) return fail(std::move(checked.error()));
    if (host.between_git_checks) host.between_git_checks();
    if (auto again = execution::revalidate_authenticated_git_admission(*checked, cwd, roots); !again)
      return fail(std::move(again.error()));
    admission = std::move(*checked);
  }
  if (!credential_family || (program == "git" && !authenticated_git)) {
    out.environment = program == "git" ? execution::build_git_environment(request_env)
                                       : execution::sanitize_environment_strict(request_env);
    return out;
  }

  // Only a program no command could have planted is handed the token, or run to find it.
  const auto all_roots = every_root(host, roots);
  if (execution::is_trusted_credential_tool(executable, all_roots, platform::home_dir())) {
    out.token = lookup_token(host, all_roots);
  } else {
    out.note = "No GitHub token given: " + util::lossy_utf8(executable) +
               " is not a trusted program outside the Allowed Roots and the home folder";
  }
  if (program == "gh") {
    // The folder is bound into gh's sandbox by its path; where other commands can write the
    // temporary folder they could put a link in its place first, so gh gets none there. The roots
    // are looked up again here: the token lookup before may have run gh for a while.
    if (out.token && !execution::writable_by_commands(platform::temp_dir(), all_roots))
      out.gh_config = execution::EphemeralGhConfig::create();
    out.environment = execution::add_gh_credentials(
        execution::sanitize_environment_strict(request_env), out.token,
        out.gh_config ? std::optional<std::string>(out.gh_config->path()) : std::nullopt);
  } else {
    // git reads the repository that was checked and nothing else, with or without the token.
    out.environment = execution::pin_git_repository(
        execution::build_authenticated_git_environment(request_env, out.token), *admission);
  }
  return out;
}

void scrub_command_result(execution::ExecutionResult& result, const std::optional<std::string>& token) {
  if (!token) return;
  result.stdout_text = execution::scrub_command_output(std::move(result.stdout_text), {*token});
  result.stderr_text = execution::scrub_command_output(std::move(result.stderr_text), {*token});
}

}  // namespace operations::executor
