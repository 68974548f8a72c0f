// The generated context against the page it was built from, and the asset lookup.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "shell/context.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so it shows up as a content mismatch and
// not as an error of its own.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

shell::Context context() {
  auto c = shell::generate_context(shell::embedded_assets());
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

}  // namespace

TEST(GeneratedContext, EveryBuiltFileIsEmbeddedAndDecompressesToItsBytes) {
  // The generator's copy of the files it read from the built page.
  const fs::path dist = VORLANTHE_PAGE_SNAPSHOT;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // The dot is looked for at the start of the path relative to the page folder. This leaves out
    // hidden entries at the top level, while a hidden file inside a visible subfolder still
    // counts.
    if (e.is_regular_file() && !fs::relative(e.path(), dist).string().starts_with(".")) {
      on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());
    }
  }
  std::set<std::string> embedded;
  const auto assets = shell::embedded_assets();
  for (const auto& a : assets.entries) {
    embedded.insert(std::string(a.key));
    auto bytes = shell::load_asset(assets, a.key);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // The leading slash of the key is cut off first, because joining an absolute path with / would
    // discard the page folder.
    EXPECT_EQ(*bytes, read(dist / std::string(a.key.substr(1)))) << a.key;
    // Compression can make a tiny file slightly larger, so 16 bytes of overhead are allowed.
    EXPECT_LT(a.compressed.size(), a.size + 16) << a.key;
  }
  // Comparing whole sets works in both directions: it finds a built file that was not embedded and
  // an embedded key that has no file.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.contains("/index.html"));
}

TEST(GeneratedContext, IndexRefersOnlyToEmbeddedKeys) {
  const auto assets = shell::embedded_assets();
  auto index = shell::load_asset(assets, "/index.html");
  ASSERT_TRUE(index.has_value());
  // The raw string has the delimiter re because the pattern itself contains a closing bracket
  // followed by a quote, which would end a plain one. Only values in double quotes are found.
  const std::regex ref(R"re((?:src|href)\s*=\s*"([^"]+)")re");
  int local_refs = 0;
  for (auto it = std::sregex_iterator(index->begin(), index->end(), ref); it != std::sregex_iterator(); ++it) {
    std::string target = (*it)[1];
    // Absolute addresses and inline data are not served from the asset table, so they are neither
    // looked up nor counted.
    if (target.find("://") != std::string::npos || target.starts_with("data:")) continue;
    if (target.starts_with("./")) target = target.substr(1);
    if (!target.starts_with("/")) target = "/" + target;
    // By now "./assets/a.js?v=1" has become "/assets/a.js?v=1", and this cuts it to the key
    // "/assets/a.js". Without a query or fragment the search gives npos and the whole text stays.
    target = target.substr(0, target.find_first_of("?#"));
    EXPECT_TRUE(shell::load_asset(assets, target).has_value()) << "index.html refers to " << target;
    ++local_refs;
  }
  EXPECT_GE(local_refs, 3);  // icon, script, stylesheet
  EXPECT_NE(index->find("<title>Vorlanthe</title>"), std::string::npos);
}

TEST(GeneratedContext, IdentityWindowAndIcon) {
  const auto c = context();
  EXPECT_EQ(c.product_name, "Vorlanthe");
  EXPECT_EQ(c.version_text, "0.1.60");
  EXPECT_EQ(c.version.major, 0u);
  EXPECT_EQ(c.version.minor, 1u);
  EXPECT_EQ(c.version.patch, 60u);
  EXPECT_EQ(c.identifier, "dev.vorlanthe.desktop");
  EXPECT_EQ(c.dev_url, "http://localhost:1420");
  EXPECT_EQ(c.package.description, "Outbound-only desktop bridge for a remote MCP control plane");
  EXPECT_EQ(c.package.package_name, "brevantis");
  EXPECT_EQ(c.package.authors, "Brevantis");
  // An ASSERT, since the indexing below would be out of bounds with fewer icons.
  ASSERT_EQ(c.bundle_icons.size(), 5u);
  EXPECT_EQ(c.bundle_icons[0], "icons/32x32.png");
  EXPECT_EQ(c.bundle_icons[4], "icons/icon.png");

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vorlanthe");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(460, 720));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(420, 640));
  EXPECT_TRUE(w.center);

  EXPECT_EQ(c.default_icon.width, 32);
  EXPECT_EQ(c.default_icon.height, 32);
  // 32 by 32 pixels with 4 bytes each make 4096. The pixel below is row 16, column 1, so it starts
  // at byte (16 * 32 + 1) * 4 = 2052.
  ASSERT_EQ(c.default_icon.rgba.size(), 4096u);
  // The icon's violet shows in its middle row at the left edge (inside the rounded corners).
  const auto* px = &c.default_icon.rgba[(16 * 32 + 1) * 4];
  // The bytes run red, green, blue, alpha, so index 3 asks for full opacity and the next check for
  // more blue than green.
  EXPECT_EQ(px[3], 255);
  EXPECT_GT(px[2], px[1]);

  EXPECT_NE(c.csp.find("script-src 'self'"), std::string_view::npos);
  EXPECT_NE(c.csp.find("frame-src 'none'"), std::string_view::npos);
}

TEST(GeneratedContext, AssetTableIsKeptUnchanged) {
  const auto assets = shell::embedded_assets();
  const auto c = context();
  // Equal addresses mean that the context refers to the embedded table itself and holds no copy.
  // It also shows that separate calls of embedded_assets() give the same storage.
  EXPECT_EQ(c.assets.entries.data(), assets.entries.data());
  EXPECT_EQ(c.assets.entries.size(), assets.entries.size());
}

TEST(AssetLookup, MissingAndCorruptFilesAreTold) {
  // These bytes are not valid compressed data. The entry claims an unpacked size of 10, and the
  // lookup must answer with an error that names the key.
  const unsigned char junk[] = {1, 2, 3, 4};
  const shell::Asset entries[] = {{"/bad.js", junk, 10}};
  const shell::Assets assets{entries};
  auto bad = shell::load_asset(assets, "/bad.js");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "ASSET_CORRUPT: Embedded file /bad.js does not decompress");
  auto missing = shell::load_asset(assets, "/index.html");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "ASSET_NOT_FOUND: No embedded file /index.html");
  // Keys are compared as they stand. The path is not normalised, so "/../index.html" does not lead
  // to "/index.html".
  EXPECT_FALSE(shell::load_asset(shell::embedded_assets(), "/../index.html").has_value());
}

TEST(AssetLookup, ContentTypes) {
  // The extension is matched without regard to case, as .PNG shows. A dot in a folder name does
  // not count, so "/dir.d/file" gets the general type, as does a name without an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},         {"/assets/index-AbC.js", "text/javascript"},
      {"/assets/index-AbC.css", "text/css"}, {"/app-icon.svg", "image/svg+xml"},
      {"/app-icon.PNG", "image/png"},        {"/fonts/x.woff2", "font/woff2"},
      {"/no-extension", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(shell::content_type_for(key), type) << key;
}

TEST(Version, ParsesThreeNumbers) {
  auto v = shell::parse_version("10.2.33");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 33u);
  // Exactly three plain numbers are accepted. Missing or empty parts, a fourth part, letters, a
  // sign and a leading blank each make the whole text invalid, and no partial version is returned.
  for (const char* bad : {"", "1", "1.2", "1.2.", "1..3", "a.b.c", "1.2.3.4", "1.2.-3", " 1.2.3"}) {
    EXPECT_FALSE(shell::parse_version(bad).has_value()) << bad;
  }
}
