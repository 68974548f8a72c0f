// Random ids, SHA-256 / Base64 and the injectable clock.
#include <gtest/gtest.h>

#include <set>

#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"

namespace {

// Pins down exact text forms: ids by their layout and alphabet, digests and Base64 against known
// answers, and clock readings as decimal strings. Random ids can be checked only by shape and by
// being distinct. Most clock tests pass in a fixed or hand-moved clock to get exact results, and
// just the last one reads real time.
TEST(Ids, UuidV4Form) {
  std::set<std::string> seen;
  for (int k = 0; k < 200; ++k) {
    auto id = util::ids::uuid_v4();
    ASSERT_TRUE(util::ids::is_uuid(id)) << id;
    // Hyphens stand at 8, 13, 18 and 23, so index 14 is the version digit and 19 holds the
    // variant, whose top bits 10 allow just 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, PrefixedIds) {
  auto id = util::ids::prefixed("ws_");
  ASSERT_EQ(id.size(), 3u + 32u);
  EXPECT_EQ(id.substr(0, 3), "ws_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  // Without hyphens the version digit moves from index 14 to 12, counted after the prefix.
  EXPECT_EQ(id[3 + 12], '4');
  EXPECT_NE(util::ids::prefixed("task_"), util::ids::prefixed("task_"));
}

TEST(Ids, IsUuid) {
  EXPECT_TRUE(util::ids::is_uuid("0F3C1A2B-0000-4000-8000-00000000ABCD"));
  EXPECT_FALSE(util::ids::is_uuid("0f3c1a2b00004000800000000000abcd"));
  EXPECT_FALSE(util::ids::is_uuid("0f3c1a2b-0000-4000-8000-00000000abcg"));
  EXPECT_FALSE(util::ids::is_uuid(""));
}

TEST(Hash, Sha256KnownValues) {
  EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  util::Sha256Hasher h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), util::sha256_hex("abc"));
  // The explicit length keeps the leading NUL byte, which would otherwise end the string at once.
  EXPECT_EQ(util::hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Hash, Base64RoundTripAndStrictness) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe", 2), "//4="},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(util::base64_encode(raw), text);
    EXPECT_EQ(util::base64_decode(text), raw) << text;
  }
  // Zh== has the right length and padding, but h is 33 (100001), which leaves the unused low bits
  // 0001 set instead of zero. Zm-v uses the URL-safe alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm-v", "=Zm9", "Zm=v"})
    EXPECT_FALSE(util::base64_decode(bad).has_value()) << bad;
}

TEST(Clock, SecondsAndMillis) {
  struct Case {
    std::int64_t ms;
    const char* seconds;
    const char* millis;
  };
  const Case cases[] = {
      {0, "0", "0"}, {999, "0", "999"}, {1000, "1", "1000"}, {1'700'000'123'456, "1700000123", "1700000123456"},
      {-1, "0", "0"}, {-5000, "0", "0"},
  };
  for (const auto& c : cases) {
    auto clock = util::fixed_clock(c.ms);
    EXPECT_EQ(util::unix_seconds_text(clock), c.seconds) << c.ms;
    EXPECT_EQ(util::unix_millis_text(clock), c.millis) << c.ms;
  }
}

TEST(Clock, ManualClockMovesAllCopies) {
  util::ManualClock manual(10);
  auto clock = manual.clock();
  EXPECT_EQ(util::now_ms(clock), 10);
  manual.advance(5);
  EXPECT_EQ(util::now_ms(clock), 15);
  manual.set(-3);
  EXPECT_EQ(util::now_ms(clock), -3);
  // now_ms passes a negative time through, while the Unix seconds are clamped to 0.
  EXPECT_EQ(util::unix_seconds(clock), 0);
}

TEST(Clock, SystemClockIsNow) {
  auto ms = util::now_ms(util::system_clock());
  // A clock that answered in seconds would fall short by about a factor of a thousand.
  EXPECT_GT(ms, 1'600'000'000'000);
}

}  // namespace
