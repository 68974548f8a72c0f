// Endpoint records and the Worker URL check: one parse decides where a request goes.
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/worker_url.hpp"
#include "support/worker/worker_double.hpp"

namespace {

namespace wd = worker_double;

TEST(Endpoint, RecordsOfParsedUrls) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* target;
    // The port is left out when it is the scheme's default: ws on port 80 gives "[::1]" and wss on
    // 443 gives "h.example", while 8788 stays in "localhost:8788".
    const char* host_header;
    bool ip_literal;
    bool loopback;
  };
  // Several spellings name one address: 0177 is octal for 127, and 2130706433 is 127 * 16777216 +
  // 1, so both become 127.0.0.1. When a URL holds more than one @, the host starts after the last
  // one; everything before it is user information, even if it looks like a host and port.
  const Case cases[] = {
      {"https://Worker.Example/api?x=1#f", "https", "worker.example", 443, "/api?x=1", "worker.example", false, false},
      {"http://localhost:8788", "http", "localhost", 8788, "/", "localhost:8788", false, true},
      {"http:localhost:8788", "http", "localhost", 8788, "/", "localhost:8788", false, true},
      {"http://127.1.:8788/p", "http", "127.0.0.1", 8788, "/p", "127.0.0.1:8788", true, true},
      {"http://0177.0.0.1.:8788", "http", "127.0.0.1", 8788, "/", "127.0.0.1:8788", true, true},
      {"http://2130706433.:8788", "http", "127.0.0.1", 8788, "/", "127.0.0.1:8788", true, true},
      {"http://a@worker.example@127.0.0.1:8788", "http", "127.0.0.1", 8788, "/", "127.0.0.1:8788", true, true},
      {"http://x@192.0.2.10:8788@127.0.0.1:8788", "http", "127.0.0.1", 8788, "/", "127.0.0.1:8788", true, true},
      {"ws://[0:0::1]:80/api/device/ws", "ws", "[::1]", 80, "/api/device/ws", "[::1]", true, true},
      {"wss://h.example:443", "wss", "h.example", 443, "/", "h.example", false, false},
      {"https://1.2.3.4:8443", "https", "1.2.3.4", 8443, "/", "1.2.3.4:8443", true, false},
      {"http://localhost.:8788", "http", "localhost.", 8788, "/", "localhost.:8788", false, false},
      {"http://1.2.3.4.example", "http", "1.2.3.4.example", 80, "/", "1.2.3.4.example", false, false},
  };
  for (const auto& c : cases) {
    auto e = net::parse_endpoint(c.url);
    // Stops the test on a failed parse, because the checks below dereference e.
    ASSERT_TRUE(e.has_value()) << c.url;
    EXPECT_EQ(e->scheme, c.scheme) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->target, c.target) << c.url;
    EXPECT_EQ(e->host_header(), c.host_header) << c.url;
    EXPECT_EQ(e->ip_literal(), c.ip_literal) << c.url;
    EXPECT_EQ(e->loopback(), c.loopback) << c.url;
  }
  // The host field keeps the brackets of an IPv6 literal for use in URLs and headers; connect_host
  // drops them, giving the bare address.
  EXPECT_EQ(net::parse_endpoint("ws://[::1]:9/x")->connect_host(), "::1");
  // "localhost:8788" is refused because the text before the colon reads as a scheme. "https:" has
  // a known scheme but no host.
  for (const char* url : {"ftp://h/", "file:///tmp", "localhost:8788", "https:", "mailto:a@b", ""})
    EXPECT_FALSE(net::parse_endpoint(url).has_value()) << url;
}

TEST(WorkerUrl, CheckAndEndpointComeFromOneParse) {
  struct Case {
    const char* text;
    const char* href_or_error;  // the start endpoint's address, or the check's text
    bool ok;
  };
  const std::string p = "/api/device/oauth/start";
  const Case cases[] = {
      {"  https://worker.example//  ", "https://worker.example/api/device/oauth/start", true},
      {"\u3000https://worker.example/\u00a0", "https://worker.example/api/device/oauth/start", true},
      {"https://worker.example/base/", "https://worker.example/base/api/device/oauth/start", true},
      {"HTTPS://Worker.Example", "https://worker.example/api/device/oauth/start", true},
      {"https://w.example?x=1", "https://w.example/?x=1/api/device/oauth/start", true},
      {"https://w.example#top", "https://w.example/#top/api/device/oauth/start", true},
      {"http:localhost:8788", "http://localhost:8788/api/device/oauth/start", true},
      {"http://127.1.:8788", "http://127.0.0.1:8788/api/device/oauth/start", true},
      {"http://0177.0.0.1.:8788", "http://127.0.0.1:8788/api/device/oauth/start", true},
      {"http://2130706433.:8788", "http://127.0.0.1:8788/api/device/oauth/start", true},
      {"http://a@worker.example@127.0.0.1:8788", "http://a%40worker.example@127.0.0.1:8788/api/device/oauth/start",
       true},
      {"http://[::1]:8788", "http://[::1]:8788/api/device/oauth/start", true},
      {"", "Worker URL is invalid", false},
      {"///", "Worker URL is invalid", false},
      {"worker.example", "Worker URL is invalid", false},
      {"https:", "Worker URL is invalid", false},
      {"localhost:8788", "Worker URL must use http or https", false},
      {"ftp://worker.example", "Worker URL must use http or https", false},
      {"wss://worker.example", "Worker URL must use http or https", false},
      {"http://worker.example", "Worker URL must use https unless it points to this computer", false},
      {"http://localhost.:8788", "Worker URL must use https unless it points to this computer", false},
      {"http://127.0.0.1@192.0.2.10:8788", "Worker URL must use https unless it points to this computer", false},
      {"http://192.168.1.5:8788", "Worker URL must use https unless it points to this computer", false},
  };
  for (const auto& c : cases) {
    auto worker = net::check_worker_url(net::clean_worker_url(c.text));
    if (!c.ok) {
      ASSERT_FALSE(worker.has_value()) << c.text;
      EXPECT_EQ(worker.error(), c.href_or_error) << c.text;
      // A refused row has no value to build an endpoint from, so the remaining checks are skipped.
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, which is exactly when
    // worker.error() exists.
    ASSERT_TRUE(worker.has_value()) << c.text << ": " << worker.error();
    auto endpoint = net::worker_endpoint(*worker, p);
    ASSERT_TRUE(endpoint.has_value()) << c.text;
    EXPECT_EQ(endpoint->href, c.href_or_error) << c.text;
    // Adding the path must not move the request: host and port have to match those of the checked
    // address by itself.
    auto base = net::endpoint_of(*worker);
    EXPECT_EQ(endpoint->host, base->host) << c.text;
    EXPECT_EQ(endpoint->port, base->port) << c.text;
  }
}

// The addresses that once passed the check as loopback and were then sent elsewhere reach the
// Worker double on 127.0.0.1, with the host the check saw.
TEST(WorkerUrl, RequestsGoToTheHostAndPortTheCheckSaw) {
  auto server = wd::start();
  const std::string port = std::to_string(wd::port(*server));
  // Scripted once, this reply answers the request of every base in the loop.
  wd::script(*server, "/api/device/oauth/start", {200, "{}"});
  const std::string bases[] = {
      "http://a@worker.example@127.0.0.1:" + port,
      "http://x@192.0.2.10:8788@127.0.0.1:" + port,
      "http://127.1.:" + port,
      "http://0177.0.0.1.:" + port,
      "http://2130706433.:" + port,
      "http:127.0.0.1:" + port,
  };
  for (const auto& base : bases) {
    auto worker = net::check_worker_url(net::clean_worker_url(base));
    ASSERT_TRUE(worker.has_value()) << base;
    auto endpoint = net::worker_endpoint(*worker, "/api/device/oauth/start");
    ASSERT_TRUE(endpoint.has_value()) << base;
    // The double keeps requests from earlier rows, so each row compares against the count taken
    // just before its own post.
    auto before = wd::received(*server).size();
    auto res = net::post(*endpoint, std::nullopt);
    ASSERT_TRUE(res.has_value()) << base << ": " << net::describe(res.error()) << " " << res.error().cause;
    EXPECT_EQ(res->status, 200u) << base;
    auto got = wd::received(*server);
    ASSERT_EQ(got.size(), before + 1) << base;
    EXPECT_EQ(got.back().target, "/api/device/oauth/start") << base;
    EXPECT_EQ(got.back().headers["host"], "127.0.0.1:" + port) << base;
    EXPECT_EQ(got.back().headers.count("authorization"), 0u) << base;
  }
}

}  // namespace
