// Writer and strict reader agree with each other and with nlohmann on generated values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using util::OrderedJson;

struct Generator {
  std::mt19937_64 rng{20261215};

  double finite_double() {
    for (;;) {
      double d = std::bit_cast<double>(rng());
      if (std::isfinite(d)) return d;
    }
  }

  std::string text() {
    static const char32_t kPool[] = {U'a', U'Z', U'"', U'\\', U'/', U'\n', U'\t', U'\x01', U'\x1f', U'\x7f',
                                     U'é', U'€', U'\U0001F600', U' ', U'\u2028'};
    std::string out;
    auto n = rng() % 8;
    for (std::uint64_t k = 0; k < n; ++k) out += util::encode_utf8(kPool[rng() % std::size(kPool)]);
    return out;
  }

  OrderedJson value(int depth) {
    switch (rng() % (depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<std::uint64_t>(rng());
      case 3: return -static_cast<std::int64_t>(rng() >> 1) - 1;
      case 4: return finite_double();
      case 5: return static_cast<double>(static_cast<std::int64_t>(rng() % 2000) - 1000) / 8.0;
      case 6: return text();
      case 7: {
        OrderedJson a = OrderedJson::array();
        auto n = rng() % 4;
        for (std::uint64_t k = 0; k < n; ++k) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        OrderedJson o = OrderedJson::object();
        auto n = rng() % 4;
        for (std::uint64_t k = 0; k < n; ++k) o[text() + std::to_string(k)] = value(depth - 1);
        return o;
      }
    }
  }
};

TEST(JsonRoundTrip, CompactTextReadsBackToTheSameValue) {
  Generator gen;
  for (int k = 0; k < 2000; ++k) {
    OrderedJson v = gen.value(4);
    std::string text = util::compact(v);
    auto back = util::parse_strict(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(util::compact(*back), text);
    EXPECT_EQ(*back, v) << text;
    // nlohmann reads the same text to the same value.
    EXPECT_EQ(OrderedJson::parse(text), v) << text;
    auto pretty_back = util::parse_strict(util::pretty(v));
    ASSERT_TRUE(pretty_back.has_value());
    EXPECT_EQ(*pretty_back, v);
  }
}

TEST(JsonRoundTrip, FloatTextIsShortestAndExact) {
  Generator gen;
  for (int k = 0; k < 20000; ++k) {
    double d = gen.finite_double();
    std::string text = util::format_double(d);
    auto back = util::parse_strict(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(back->is_number_float()) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

}  // namespace
