// The authenticated git environment as git itself reads it inside the sandbox, and what comes back
// once scrubbed.
#include <gtest/gtest.h>

#include "execution/authenticated_git.hpp"
#include "execution/scrub.hpp"
#include "sandbox_fixture.hpp"
#include "util/hash.hpp"

namespace execution_test {
namespace {

const std::string kToken = "ghp_Sandbox+Token/0123456789abcdefXYZ";

TEST_F(Sandboxed, GitConfigListUnderTheAuthenticatedEnvironmentComesBackScrubbed) {
  if (auto reason = sandbox_missing_reason()) GTEST_SKIP() << *reason;
  auto req = request({});
  req.program = "/usr/bin/git";
  req.resolved_executable = "/usr/bin/git";
  req.executable_fd.reset();
  req.args = {"config", "--list"};
  req.environment = execution::add_github_authorization(req.environment, kToken);
  auto result = run(req);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->exit_code, 0) << result->stderr_text;
  ASSERT_NE(result->stdout_text.find(util::base64_encode("x-access-token:" + kToken)), std::string::npos);

  const std::string out = execution::scrub_command_output(result->stdout_text, {kToken});
  // Whatever repository holds the folder adds its own lines before these.
  EXPECT_TRUE(out.ends_with(
            "http.https://github.com/.extraheader=AUTHORIZATION: basic [REDACTED_GITHUB_AUTH_HEADER]\n"
            "core.hookspath=/dev/null\n"
            "fetch.recursesubmodules=false\n"
            "submodule.recurse=false\n"
            "core.askpass=/usr/bin/false\n"
            "credential.helper=\n"
            "http.https://github.com/.sslverify=true\n"
            "http.https://github.com/.proxy=\n"
            "remote.origin.proxy=\n"))
      << out;
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(out.find(util::base64_encode(kToken)), std::string::npos);
}

}  // namespace
}  // namespace execution_test
