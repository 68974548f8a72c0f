// URL parsing and serialisation by the WHATWG rules the Worker URL checks and remote cleaning use.
#include <gtest/gtest.h>

#include "util/url.hpp"

namespace {

namespace u = util::url;

struct HrefCase {
  const char* input;
  const char* href;
};

TEST(Url, ParsesAndSerialises) {
  const HrefCase cases[] = {
      {"http://localhost:8788", "http://localhost:8788/"},
      {"HTTPS://Example.COM/A?b#C", "https://example.com/A?b#C"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:", "http://example.com/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/f", "ftp://h/f"},
      {"https://h:8443", "https://h:8443/"},
      {"  https://h/p  ", "https://h/p"},
      {"ht\ttps://h/\np", "https://h/p"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/..", "https://h/"},
      {"https://h/a/%2e%2E/b", "https://h/b"},
      {"https://h/a b<>\"`{}", "https://h/a%20b%3C%3E%22%60%7B%7D"},
      {"https://h/?q=a b'#f g`", "https://h/?q=a%20b%27#f%20g%60"},
      {"https://h/\xc3\xa9", "https://h/%C3%A9"},
      {"https://user:pa:ss@h/", "https://user:pa%3Ass@h/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"https://user@h", "https://user@h/"},
      {"https://:pw@h", "https://:pw@h/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8788/", "http://[::1]:8788/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://b\xc3\xbc\x63her.de/", "http://xn--bcher-kva.de/"},
      {"http://EX%41MPLE.com/", "http://example.com/"},
      {"localhost:8788", "localhost:8788"},
      {"mailto:Me@Example.com", "mailto:Me@Example.com"},
      {"git+ssh://git@github.com/org/repo.git", "git+ssh://git@github.com/org/repo.git"},
      {"ssh://GIT@Host.Example/x", "ssh://GIT@Host.Example/x"},
      {"foo://h", "foo://h"},
      {"foo://", "foo://"},
      {"foo:/a/../b", "foo:/b"},
      {"file:///home/u/x", "file:///home/u/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file:/x", "file:///x"},
      {"file://host/share", "file://host/share"},
  };
  for (const auto& c : cases) {
    auto r = u::parse(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
    EXPECT_EQ(r->href(), c.href) << c.input;
  }
}

TEST(Url, Components) {
  auto r = u::parse("HTTPS://me:secret@Api.Example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scheme, "https");
  EXPECT_EQ(r->username, "me");
  EXPECT_EQ(r->password, "secret");
  EXPECT_EQ(r->host, "api.example.com");
  EXPECT_EQ(r->port, 8443);
  EXPECT_EQ(r->path, "/a/b");
  EXPECT_EQ(r->query, "x=1");
  EXPECT_EQ(r->fragment, "frag");

  auto bare = u::parse("localhost:8788");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->scheme, "localhost");
  EXPECT_FALSE(bare->has_host);
  EXPECT_TRUE(bare->opaque_path);
  EXPECT_EQ(bare->path, "8788");
}

TEST(Url, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"   ", "relative URL without a base"},
      {"example.com", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"1http://h", "relative URL without a base"},
      {"git@github.com:org/repo.git", "relative URL without a base"},
      {"https:", "empty host"},
      {"https://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[:::1]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
  };
  for (const auto& [input, error] : cases) {
    auto r = u::parse(input);
    ASSERT_FALSE(r.has_value()) << input << " -> " << r->href();
    EXPECT_EQ(r.error(), error) << input;
  }
}

TEST(Url, SchemeChange) {
  auto r = u::parse("https://h:8443/p?q");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(u::set_scheme(*r, "wss").has_value());
  EXPECT_EQ(r->href(), "wss://h:8443/p?q");

  auto d = u::parse("http://h:443/");
  ASSERT_TRUE(u::set_scheme(*d, "wss").has_value());
  EXPECT_EQ(d->href(), "wss://h/");  // 443 is the new scheme's default

  auto s = u::parse("http://h/");
  EXPECT_FALSE(u::set_scheme(*s, "foo").has_value());
  auto f = u::parse("http://u@h/");
  EXPECT_FALSE(u::set_scheme(*f, "file").has_value());
  auto n = u::parse("foo://h/");
  EXPECT_FALSE(u::set_scheme(*n, "http").has_value());
}

TEST(Url, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "[::1]", "::1"})
    EXPECT_TRUE(u::is_loopback_host(h)) << h;
  for (const char* h : {"localhost.example", "128.0.0.1", "127.0.0", "127.0.0.256", "[::2]", "example.com", ""})
    EXPECT_FALSE(u::is_loopback_host(h)) << h;
  // Hosts come out of the parser normalised, so other spellings of loopback are recognised too.
  EXPECT_TRUE(u::is_loopback_host(u::parse("http://0x7f000001:1/")->host));
  EXPECT_TRUE(u::is_loopback_host(u::parse("http://[0::1]/")->host));
}

}  // namespace
