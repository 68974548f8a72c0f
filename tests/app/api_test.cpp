// Worker sign-in endpoints and records, against the Worker test double over real sockets.
#include "app/api.hpp"

#include <gtest/gtest.h>

#include "support/worker/worker_double.hpp"

namespace {

namespace wd = worker_double;
using namespace std::chrono_literals;

TEST(ApiEndpoint, FormsAddressesFromTheWorkerUrl) {
  struct Case {
    std::string base;
    std::string expected;  // address in its normal form, or the failure text
    bool ok;
  };
  const std::string p = "/api/device/oauth/start";
  const Case cases[] = {
      {"https://worker.example", "https://worker.example" + p, true},
      {"  https://worker.example//  ", "https://worker.example" + p, true},
      {"https://worker.example/base/", "https://worker.example/base" + p, true},
      {"HTTPS://Worker.Example", "https://worker.example" + p, true},  // the normal form is what is used
      {"http:localhost:8788", "http://localhost:8788" + p, true},
      {"https://w.example?x=1", "https://w.example/?x=1" + p, true},  // query not refused
      {"", "Worker URL is invalid", false},
      {"localhost:8788", "Worker URL must use http or https", false},
      {"wss://worker.example", "Worker URL must use http or https", false},
      {"http://worker.example", "Worker URL must use https unless it points to this computer", false},
  };
  for (const auto& c : cases) {
    auto got = api::endpoint(c.base, p);
    if (c.ok) {
      // The assertion leaves the test at once, so href below is read only from a result that holds
      // an address; later cases do not run after such a failure.
      ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error();
      EXPECT_EQ(got->href, c.expected) << c.base;
    } else {
      ASSERT_FALSE(got.has_value()) << c.base;
      EXPECT_EQ(got.error(), c.expected) << c.base;
    }
  }
}

TEST(SignInRecords, ReadDeviceFlowAndPollResult) {
  struct Case {
    std::string body;
    bool readable;
  };
  // The readable rows set the limits: outer spaces and unknown fields pass, zero is a valid
  // lifetime, and 18446744073709551615 (2^64 - 1) must fit, which a signed 64-bit integer could
  // not hold. A missing field, a quoted, negative or fractional number, a repeated key, a
  // non-object and text after the object each make the whole record unreadable.
  const Case flows[] = {
      {R"({"device_code":"d","user_code":"U-1","verification_uri":"https://v","expires_in":900,"interval":5})", true},
      {R"( {"device_code":"d","user_code":"u","verification_uri":"v","expires_in":0,"interval":18446744073709551615,"extra":[1]} )", true},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900})", false},          // no interval
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":"900","interval":5})", false},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-1,"interval":5})", false},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1.5,"interval":5})", false},
      {R"({"device_code":"d","device_code":"e","user_code":"u","verification_uri":"v","expires_in":1,"interval":5})", false},
      {R"([1])", false},
      {R"({"device_code":"d"} x)", false},
  };
  for (const auto& c : flows) EXPECT_EQ(models::read_device_flow(c.body).has_value(), c.readable) << c.body;

  // Only "status" is required here. An explicit null is accepted for an optional field, and
  // unknown fields are skipped even when nested, but a present field of the wrong type or a
  // repeated key still fails the record.
  const Case polls[] = {
      {R"({"status":"pending"})", true},
      {R"({"status":"slow_down","interval":null,"login":null})", true},
      {R"({"status":"x","unknown":{"deep":true}})", true},
      {R"({"login":"a"})", false},
      {R"({"status":1})", false},
      {R"({"status":"x","interval":"5"})", false},
      {R"({"status":"x","status":"y"})", false},
      {"not json", false},
  };
  for (const auto& c : polls) EXPECT_EQ(models::read_poll_result(c.body).has_value(), c.readable) << c.body;
}

TEST(SignInRecords, AnswersKeepFieldOrderAndNeverCarryTheToken) {
  // The input lists the fields in the reverse of the expected order, so the comparison below
  // passes only if the writer sets the order itself and does not echo the input.
  auto flow = models::read_device_flow(
      R"({"interval":5,"expires_in":900,"verification_uri":"https://v","user_code":"U","device_code":"D"})");
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(models::answer_json(*flow),
            R"({"device_code":"D","user_code":"U","verification_uri":"https://v","expires_in":900,"interval":5})");

  // The token must reach the record, yet the answer is compared as a complete string, so a token
  // under any key would break the match. Fields absent from the input, such as "name", come out as
  // null and are not dropped.
  auto poll = models::read_poll_result(R"({"bridge_token":"secret-token","status":"authorized","login":"octo"})");
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->bridge_token, "secret-token");
  EXPECT_EQ(models::answer_json(*poll),
            R"({"status":"authorized","login":"octo","name":null,"interval":null,"error":null,"description":null})");
}

// GoogleTest builds a new fixture for each test, so scripted replies and received requests do not
// carry over. Members initialise in declaration order: worker must stay above url, which is
// computed from it.
struct ApiExchange : ::testing::Test {
  std::shared_ptr<wd::Server> worker = wd::start();
  std::string url = wd::base_url(*worker);
  const std::string flow_body =
      R"({"device_code":"dc","user_code":"UC","verification_uri":"https://github.com/login/device","expires_in":900,"interval":5})";
};

TEST_F(ApiExchange, StartAnswersTheFlowForAny2xx) {
  wd::script(*worker, api::kStartPath, {201, flow_body});
  // The added slash checks the joining on the wire: the request target below must equal the start
  // path exactly, with no doubled slash.
  auto flow = api::start_device_flow(url + "/");
  ASSERT_TRUE(flow.has_value()) << flow.error();
  EXPECT_EQ(flow->user_code, "UC");
  auto got = wd::received(*worker);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, api::kStartPath);
  EXPECT_EQ(got[0].body, "");
}

TEST_F(ApiExchange, InterimAnswersAreNotTheWorkersAnswer) {
  // A 103 goes out ahead of the final 200. A client that took the first status line as the answer
  // would see a non-2xx status and report a rejection.
  wd::Reply hinted{200, flow_body};
  hinted.interim = {103};
  wd::script(*worker, api::kStartPath, hinted);
  auto flow = api::start_device_flow(url);
  ASSERT_TRUE(flow.has_value()) << flow.error();
  EXPECT_EQ(flow->device_code, "dc");

  // The same check on the failure side: after the interim 100, the error text has to come from the
  // body of the final 400.
  wd::Reply continued{400, R"({"status":"failed","description":"The code expired"})"};
  continued.interim = {100};
  wd::script(*worker, api::kPollPath, continued);
  EXPECT_EQ(api::poll_device_flow(url, "dc", "id").error(), "The code expired");
}

TEST_F(ApiExchange, StartFailureTexts) {
  struct Case {
    wd::Reply reply;
    std::string text;
  };
  // The body is 15 bytes long but 64 are declared, so the answer ends early. Since a status did
  // arrive, this counts as an unreadable response and not as an unreachable Worker.
  wd::Reply cut{200, "{\"device_code\":"};
  cut.declared_length = 64;
  // The status is judged before the body: 404 is a rejection even with a perfectly good flow,
  // while 299 is still a success status and fails only because "{}" lacks the required fields.
  const Case cases[] = {
      {{404, flow_body}, "Worker rejected sign-in start (404 Not Found)"},
      {{503, ""}, "Worker rejected sign-in start (503 Service Unavailable)"},
      {{299, "{}"}, "Invalid sign-in response: error decoding response body"},
      {{200, "<html>"}, "Invalid sign-in response: error decoding response body"},
      {{200, std::string(1024 * 1024 + 10, ' ')}, "Invalid sign-in response: error decoding response body"},
      {cut, "Invalid sign-in response: error decoding response body"},
  };
  for (const auto& c : cases) {
    auto server = wd::start();
    wd::script(*server, api::kStartPath, c.reply);
    auto flow = api::start_device_flow(wd::base_url(*server));
    ASSERT_FALSE(flow.has_value()) << c.text;
    EXPECT_EQ(flow.error(), c.text);
  }
}

TEST_F(ApiExchange, UnreachableWorkerAndUnusableAddresses) {
  auto server = wd::start();
  // The address is taken while the server runs and used after it stops, which gives a well-formed
  // URL that nothing answers.
  const std::string dead = wd::base_url(*server);
  wd::stop(*server);
  auto flow = api::start_device_flow(dead);
  ASSERT_FALSE(flow.has_value());
  EXPECT_EQ(flow.error(), "Could not reach Worker: error sending request for url (" + dead + api::kStartPath + ")");

  wd::Reply stall{200, flow_body};
  // The reply waits 3 s against a 150 ms timeout, so the client gives up long before it comes. A
  // timeout yields the same text as a failed connection.
  stall.delay = 3s;
  wd::script(*worker, api::kStartPath, stall);
  net::HttpOptions quick;
  quick.timeout = 150ms;
  auto stalled = api::start_device_flow(url, quick);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), "Could not reach Worker: error sending request for url (" + url + api::kStartPath + ")");

  EXPECT_EQ(api::start_device_flow("ftp://x").error(), "Worker URL must use http or https");
  EXPECT_EQ(api::poll_device_flow("", "d", "id").error(), "Worker URL is invalid");
  // Plain http to another computer is refused at the point of use, whatever the settings hold.
  EXPECT_EQ(api::start_device_flow("http://192.0.2.10:8788").error(),
            "Worker URL must use https unless it points to this computer");
  EXPECT_EQ(api::poll_device_flow("http://worker.example", "d", "id").error(),
            "Worker URL must use https unless it points to this computer");
}

TEST_F(ApiExchange, PollSendsDeviceCodeAndIdAndReadsEveryStatus) {
  // An error status alone does not fail a poll: this 429 carries a readable "slow_down", so the
  // caller gets a result with the new interval. The empty device code is sent as it is.
  wd::script(*worker, api::kPollPath, {429, R"({"status":"slow_down","interval":10})"});
  auto result = api::poll_device_flow(url, "", "dev-1");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, "slow_down");
  EXPECT_EQ(result->interval, 10u);
  auto got = wd::received(*worker);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"device_code":"","device_id":"dev-1"})");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
}

TEST_F(ApiExchange, PollFailureTexts) {
  struct Case {
    wd::Reply reply;
    std::string text;
  };
  // The text is chosen in order: description, then error, then the status line. Unlike sign-in
  // start, the body is read first, so a 502 with plain text is reported as a decoding failure and
  // not by its status.
  const Case cases[] = {
      {{400, R"({"status":"failed","error":"expired_token","description":"The code expired"})"}, "The code expired"},
      {{400, R"({"status":"failed","error":"access_denied"})"}, "access_denied"},
      {{400, R"({"status":"failed"})"}, "Worker returned 400 Bad Request"},
      {{500, R"({"status":"failed"})"}, "Worker returned 500 Internal Server Error"},
      {{502, "Bad gateway"}, "Invalid polling response: error decoding response body"},
      {{200, R"({"login":"x"})"}, "Invalid polling response: error decoding response body"},
  };
  for (const auto& c : cases) {
    auto server = wd::start();
    wd::script(*server, api::kPollPath, c.reply);
    auto result = api::poll_device_flow(wd::base_url(*server), "dc", "id");
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.text);
  }
}

TEST(ApiTls, AWorkerWithACertificateFromTheGivenCaIsReachedOthersAreNot) {
  const auto pki = wd::make_test_pki();
  const std::string body =
      R"({"device_code":"dc","user_code":"UC","verification_uri":"https://v","expires_in":900,"interval":5})";
  net::HttpOptions trust_test_ca;
  trust_test_ca.extra_ca_pem = pki.ca_pem;

  auto good = wd::start({pki.server});
  wd::script(*good, api::kStartPath, {200, body});
  auto flow = api::start_device_flow(wd::base_url(*good), trust_test_ca);
  ASSERT_TRUE(flow.has_value()) << flow.error();

  auto self_signed = wd::start({pki.self_signed});
  // The refused server has a valid reply ready, so only the certificate can make this exchange
  // fail.
  wd::script(*self_signed, api::kStartPath, {200, body});
  auto refused = api::start_device_flow(wd::base_url(*self_signed), trust_test_ca);
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix check: it gives 0 on a
  // match and npos otherwise.
  EXPECT_EQ(refused.error().rfind("Could not reach Worker: error sending request for url (", 0), 0u) << refused.error();
  // The count of zero shows the connection was dropped before the request was sent, not after an
  // answer was read.
  EXPECT_EQ(wd::received_count(*self_signed, api::kStartPath), 0u);
}

}  // namespace
