// The HTTP POST client against the Worker test double over real sockets, plain and TLS.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "support/worker/worker_double.hpp"

namespace {

using namespace std::chrono_literals;
namespace wd = worker_double;

// Built on first use and then shared, so the certificates given to the doubles and the CA trusted
// by test_ca_only belong to the same set. Calling make_test_pki separately in each place would not
// guarantee that match.
const wd::TestPki& pki() {
  static const wd::TestPki value = wd::make_test_pki();
  return value;
}

// Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. A bad
// URL is therefore recorded as a failure while the caller goes on with an empty endpoint.
net::Endpoint at(const std::string& url) {
  auto endpoint = net::parse_endpoint(url);
  EXPECT_TRUE(endpoint.has_value()) << url;
  return endpoint.value_or(net::Endpoint{});
}

// Turning system trust off leaves the test CA as the only root, so a TLS success in these tests
// cannot come from a certificate store on the machine.
net::HttpOptions test_ca_only() {
  net::HttpOptions o;
  o.extra_ca_pem = pki().ca_pem;
  o.system_trust = false;
  return o;
}

TEST(HttpClient, PostsJsonBodyAndReadsStatusAndBody) {
  auto server = wd::start();
  // The double matches replies on the path alone: "/api/x" also answers "/api/x?q=1", while the
  // recorded target further down still carries the query.
  wd::script(*server, "/api/x", {201, R"({"ok":true})"});
  auto res = net::post(at(wd::base_url(*server) + "/api/x?q=1"), std::string(R"({"a":1})"));
  ASSERT_TRUE(res.has_value()) << net::describe(res.error());
  EXPECT_EQ(res->status, 201u);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_TRUE(res->body_complete);
  auto got = wd::received(*server);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/x?q=1");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].headers.count("authorization"), 0u);
}

TEST(HttpClient, PostWithoutBodySendsNoContentType) {
  auto server = wd::start();
  wd::script(*server, "/s", {200, "{}"});
  // Passing nullopt means no body at all, so no content-type is sent. A string argument, even a
  // short one like "{}", is a JSON body.
  auto res = net::post(at(wd::base_url(*server) + "/s"), std::nullopt);
  ASSERT_TRUE(res.has_value());
  auto got = wd::received(*server);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.count("content-type"), 0u);
  EXPECT_EQ(got[0].body, "");
}

TEST(HttpClient, DoesNotFollowRedirects) {
  auto server = wd::start();
  wd::Reply redirect{302, ""};
  redirect.headers = {{"Location", "/elsewhere"}};
  wd::script(*server, "/r", redirect);
  auto res = net::post(at(wd::base_url(*server) + "/r"), std::nullopt);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 302u);
  // The 302 is handed back as the result, and the count shows that no second request went to the
  // Location address.
  EXPECT_EQ(wd::received_count(*server, "/elsewhere"), 0u);
}

TEST(HttpClient, InterimAnswersAreSkippedForTheFinalOne) {
  // Covers a single interim status and a run of four in a row, including 199, so the client has to
  // keep reading until a status outside the 1xx range arrives.
  const std::vector<unsigned> sequences[] = {{100}, {103}, {100, 103, 102, 199}};
  for (const auto& interim : sequences) {
    auto server = wd::start();
    wd::Reply reply{201, R"({"final":true})"};
    reply.interim = interim;
    wd::script(*server, "/i", reply);
    auto res = net::post(at(wd::base_url(*server) + "/i"), std::string("{}"));
    ASSERT_TRUE(res.has_value()) << net::describe(res.error());
    EXPECT_EQ(res->status, 201u) << interim.size();
    EXPECT_EQ(res->body, R"({"final":true})");
    EXPECT_TRUE(res->body_complete);
  }
  // Over TLS as well, and with nothing after the interim answer the request fails.
  auto tls = wd::start({pki().server});
  wd::Reply hinted{200, "secure"};
  hinted.interim = {103};
  wd::script(*tls, "/t", hinted);
  auto secure = net::post(at(wd::base_url(*tls) + "/t"), std::nullopt, test_ca_only());
  ASSERT_TRUE(secure.has_value());
  EXPECT_EQ(secure->status, 200u);

  auto server = wd::start();
  wd::Reply only_interim{200, ""};
  only_interim.interim = {100};
  // The connection closes after the 100, so no final status ever comes. The client must report a
  // failure and not return the 100 as the answer.
  only_interim.hang_up = true;
  wd::script(*server, "/gone", only_interim);
  EXPECT_FALSE(net::post(at(wd::base_url(*server) + "/gone"), std::nullopt).has_value());
}

TEST(HttpClient, TlsWithTheTestCaIsAccepted) {
  auto server = wd::start({pki().server});
  wd::script(*server, "/t", {200, "secure"});
  auto res = net::post(at(wd::base_url(*server) + "/t"), std::nullopt, test_ca_only());
  ASSERT_TRUE(res.has_value()) << res.error().cause;
  EXPECT_EQ(res->body, "secure");
}

TEST(HttpClient, TlsRefusesSelfSignedAndWrongNameCertificates) {
  auto self_signed = wd::start({pki().self_signed});
  wd::script(*self_signed, "/t", {200, "nope"});
  std::string url = wd::base_url(*self_signed) + "/t";
  auto res = net::post(at(url), std::nullopt, test_ca_only());
  ASSERT_FALSE(res.has_value());
  // The description holds only the URL and a general text; details of the failure are kept apart
  // in the error's cause field.
  EXPECT_EQ(net::describe(res.error()), "error sending request for url (" + url + ")");
  // The handshake fails before the request is written, so the double never records one.
  EXPECT_EQ(wd::received_count(*self_signed, "/t"), 0u);

  // The CA-signed certificate names localhost and 127.0.0.1, not another host name.
  auto good = wd::start({pki().server});
  std::string other_name = "https://127.0.0.2:" + std::to_string(wd::port(*good)) + "/t";
  EXPECT_FALSE(net::post(at(other_name), std::nullopt, test_ca_only()).has_value());
}

TEST(HttpClient, SystemTrustAloneRefusesTheTestCa) {
  auto server = wd::start({pki().server});
  // With default options the test CA is not added, so the certificate that passes under
  // test_ca_only has no trusted root here. No reply is scripted because none should be needed.
  auto res = net::post(at(wd::base_url(*server) + "/t"), std::nullopt);
  EXPECT_FALSE(res.has_value());
}

// Builder marks a request refused before any connection is tried, Send one that failed on the way.
// The wss row parses as an endpoint, so at() succeeds and it is post that turns it down. The last
// row counts on nothing listening on port 1.
TEST(HttpClient, FailuresAreValues) {
  struct Case {
    const char* url;
    net::HttpErrorKind kind;
  };
  const Case cases[] = {
      {"wss://127.0.0.1/x", net::HttpErrorKind::Builder},
      // Plain http to another computer is refused before anything is looked up or sent.
      {"http://192.0.2.10/x", net::HttpErrorKind::Builder},
      {"http://worker.example/x", net::HttpErrorKind::Builder},
      {"http://127.0.0.1:1/refused", net::HttpErrorKind::Send},
  };
  for (const auto& c : cases) {
    auto res = net::post(at(c.url), std::nullopt);
    ASSERT_FALSE(res.has_value()) << c.url;
    EXPECT_EQ(res.error().kind, c.kind) << c.url;
    EXPECT_EQ(res.error().url, c.url);
  }
  // Builder errors have their own wording, unlike the "error sending request" text used for Send.
  EXPECT_EQ(net::describe({net::HttpErrorKind::Builder, "x://y", ""}), "builder error for url (x://y)");
}

TEST(HttpClient, AStalledWorkerEndsAtTheDeadline) {
  auto server = wd::start();
  wd::Reply stall{200, "{}"};
  // The reply waits 5 seconds against a timeout of 200 milliseconds, so the deadline must end the
  // call first. It is reported as Send, the same kind as a refused connection.
  stall.delay = 5s;
  wd::script(*server, "/slow", stall);
  net::HttpOptions o;
  o.timeout = 200ms;
  auto res = net::post(at(wd::base_url(*server) + "/slow"), std::nullopt, o);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::Send);
}

// A body problem is not an error value: the status still arrives and body_complete tells the
// caller whether to use the body. The limit is inclusive, so 1048576 bytes are complete and
// 1048577 are not.
TEST(HttpClient, BodiesOverTheCapOrCutShortAreIncomplete) {
  auto server = wd::start();
  wd::script(*server, "/huge", {200, std::string(1024 * 1024 + 1, 'x')});
  auto huge = net::post(at(wd::base_url(*server) + "/huge"), std::nullopt);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->status, 200u);
  EXPECT_FALSE(huge->body_complete);

  wd::script(*server, "/exact", {200, std::string(1024 * 1024, 'x')});
  auto exact = net::post(at(wd::base_url(*server) + "/exact"), std::nullopt);
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(exact->body_complete);

  wd::Reply cut{200, "{\"a\":"};
  // The reply promises 100 bytes but carries 5, so the body ends 95 bytes early.
  cut.declared_length = 100;
  wd::script(*server, "/cut", cut);
  auto short_body = net::post(at(wd::base_url(*server) + "/cut"), std::nullopt);
  ASSERT_TRUE(short_body.has_value());
  EXPECT_FALSE(short_body->body_complete);
}

TEST(HttpClient, StatusTextUsesStandardPhrases) {
  EXPECT_EQ(net::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(net::status_text(404), "404 Not Found");
  EXPECT_EQ(net::status_text(400), "400 Bad Request");
  // A code without a standard phrase keeps its number and gets a fixed placeholder.
  EXPECT_EQ(net::status_text(599), "599 <unknown status code>");
}

}  // namespace
