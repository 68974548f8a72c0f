// The generated application context: identity, window table, embedded page, icon and access table.
// Everything here is a constant compiled in by the build (see desktop/ and tools/gen_context.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace shell {

// One file of the built page, Brotli-compressed, under its absolute URL path ("/index.html").
struct Asset {
  std::string_view key;
  std::span<const unsigned char> compressed;
  std::size_t size;  // decompressed length
};

// The table of embedded files, sorted by key.
struct Assets {
  std::span<const Asset> entries;
};

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // an application page, relative to the app origin
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool center;
};

// One resolved grant: the window may call the command; `local_only` limits it to the
// application's own pages.
struct AccessGrant {
  std::string_view window;
  bool local_only;
  std::string_view command;
};

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct Icon {
  int width;
  int height;
  std::span<const unsigned char> rgba;  // width * height * 4 bytes
};

struct Context {
  std::string_view product_name;
  std::string_view version_text;
  Version version;
  std::string_view identifier;
  std::string_view dev_url;  // the page's development server; this build always serves `assets`
  std::string_view csp;
  std::span<const WindowConfig> windows;
  std::span<const std::string_view> bundle_icons;
  PackageInfo package;
  Icon default_icon;
  Assets assets;
  std::span<const AccessGrant> access;
  std::span<const std::string_view> opener_scope;  // URL patterns, '*' matches any text
};

// Generated: the table of embedded files.
Assets embedded_assets();
// Generated: the whole context around `assets` (kept unchanged). Fails only when a compiled-in
// constant does not parse.
Result<Context> generate_context(Assets assets);

// The decompressed bytes of the file under `key`. "ASSET_NOT_FOUND: ..." when there is none,
// "ASSET_CORRUPT: ..." when its stored bytes do not decompress to the recorded length.
Result<std::string> load_asset(const Assets& assets, std::string_view key);

// The content type the page is served with, from the key's extension.
std::string_view content_type_for(std::string_view key);

// "1.2.3" into its numeric parts.
Result<Version> parse_version(std::string_view text);

}  // namespace shell
