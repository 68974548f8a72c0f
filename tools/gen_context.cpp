// Build step: turns desktop/ (app.json, capabilities, permission catalogue, icons) and the built page
// into the C++ source of the generated application context.
//
//   gen_context --config DIR --dist DIR --out FILE.cpp [--depfile FILE.d] [--snapshot DIR]
//
// --snapshot keeps a copy of exactly the page files that were embedded (the page folder may be
// rebuilt at any time by others), so tests can compare the embedded bytes with them.
// The page's files are discovered on disk (their names carry content hashes), compressed with
// Brotli and compiled in. The depfile lists every input read, so the build reruns this step when
// any of them changes or disappears.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::string> g_inputs;  // for the depfile

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  g_inputs.push_back(fs::absolute(path).lexically_normal().string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json read_json(const fs::path& path) {
  json value = json::parse(read_file(path), nullptr, false);
  if (value.is_discarded()) throw Failure(path.string() + " is not valid JSON");
  return value;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      // Octal escapes of three digits never run into the next character; '?' avoids trigraphs.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string byte_array(std::string_view name, std::string_view bytes) {
  std::ostringstream out;
  out << "alignas(16) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n  ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
  return out.str();
}

std::string brotli(std::string_view raw) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string string_field(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) throw Failure(std::string("missing text field ") + key);
  return obj[key].get<std::string>();
}

int int_field(const json& obj, const char* key) {
  if (!obj.contains(key) || !obj[key].is_number_integer()) throw Failure(std::string("missing number field ") + key);
  return obj[key].get<int>();
}

// The page's files: every regular file under `dist`, keyed by its absolute URL path.
std::map<std::string, std::string> discover_page(const fs::path& dist) {
  if (!fs::is_directory(dist)) throw Failure("the built page is missing: " + dist.string());
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (name.starts_with(".")) {  // build tool metadata, not part of the page
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string key = "/" + fs::relative(it->path(), dist).generic_string();
    files[key] = read_file(it->path());
  }
  if (!files.contains("/index.html")) throw Failure("the built page has no index.html: " + dist.string());
  return files;
}

// Sets name commands ("plugin:x|y") or other sets; resolves them to commands.
struct Catalogue {
  std::map<std::string, std::vector<std::string>> sets;

  void resolve(const std::string& name, std::set<std::string>& out, std::vector<std::string>& stack) const {
    if (name.find('|') != std::string::npos) {
      out.insert(name);
      return;
    }
    auto it = sets.find(name);
    if (it == sets.end()) throw Failure("unknown permission " + name);
    if (std::find(stack.begin(), stack.end(), name) != stack.end()) throw Failure("permission cycle at " + name);
    stack.push_back(name);
    for (const auto& member : it->second) resolve(member, out, stack);
    stack.pop_back();
  }
};

Catalogue read_catalogue(const fs::path& dir) {
  Catalogue cat;
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    json doc = read_json(p);
    if (!doc.contains("sets") || !doc["sets"].is_object()) throw Failure(p.string() + ": no sets");
    for (const auto& [name, members] : doc["sets"].items()) {
      if (cat.sets.contains(name)) throw Failure("permission set defined twice: " + name);
      cat.sets[name] = members.get<std::vector<std::string>>();
    }
  }
  return cat;
}

struct Grant {
  std::string window;
  bool local_only;
  std::string command;
  auto operator<=>(const Grant&) const = default;
};

std::string icon_rgba(const fs::path& path, int& width, int& height) {
  read_file(path);  // recorded as an input
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw Failure("cannot load icon " + path.string() + ": " + why);
  }
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  const bool rgba = gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
                    gdk_pixbuf_get_bits_per_sample(pixbuf) == 8;
  std::string out;
  if (rgba) {
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < height; ++y) out.append(reinterpret_cast<const char*>(pixels + y * stride), width * 4);
  }
  g_object_unref(pixbuf);
  if (!rgba) throw Failure("icon is not 8-bit RGBA: " + path.string());
  return out;
}

void write_snapshot(const fs::path& dir, const std::map<std::string, std::string>& page) {
  fs::remove_all(dir);
  for (const auto& [key, raw] : page) {
    const fs::path target = dir / key.substr(1);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << raw;
    if (!out.flush()) throw Failure("cannot write " + target.string());
  }
}

std::string generate_source(const fs::path& config_dir, const fs::path& dist, const fs::path& snapshot) {
  json app = read_json(config_dir / "app.json");
  const std::string product = string_field(app, "productName");
  const std::string version = string_field(app, "version");
  const std::string identifier = string_field(app, "identifier");
  const json& build = app.at("build");
  const json& package = app.at("package");
  const json& windows = app.at("app").at("windows");
  const std::string csp = string_field(app.at("app").at("security"), "csp");
  const auto bundle_icons = app.at("bundle").at("icon").get<std::vector<std::string>>();

  // Capabilities, resolved against the catalogue.
  Catalogue cat = read_catalogue(config_dir / "permissions");
  std::set<Grant> grants;
  std::vector<std::string> scope;
  std::vector<fs::path> cap_paths;
  for (const auto& e : fs::directory_iterator(config_dir / "capabilities")) {
    if (e.path().extension() == ".json") cap_paths.push_back(e.path());
  }
  std::sort(cap_paths.begin(), cap_paths.end());
  for (const auto& p : cap_paths) {
    json cap = read_json(p);
    const bool local = cap.value("local", true);
    std::set<std::string> commands;
    for (const auto& perm : cap.at("permissions")) {
      std::vector<std::string> stack;
      cat.resolve(perm.get<std::string>(), commands, stack);
    }
    for (const auto& w : cap.at("windows")) {
      for (const auto& c : commands) grants.insert({w.get<std::string>(), local, c});
    }
    if (cap.contains("scopes") && cap["scopes"].contains("opener")) {
      for (const auto& pattern : cap["scopes"]["opener"].at("allow")) {
        auto text = pattern.get<std::string>();
        if (std::find(scope.begin(), scope.end(), text) == scope.end()) scope.push_back(text);
      }
    }
  }

  // The default window icon: the 32x32 bundle icon as raw RGBA.
  std::string icon_path;
  for (const auto& i : bundle_icons) {
    if (i.find("32x32") != std::string::npos) icon_path = i;
  }
  if (icon_path.empty()) throw Failure("no 32x32 bundle icon");
  int icon_w = 0, icon_h = 0;
  const std::string icon = icon_rgba(config_dir / icon_path, icon_w, icon_h);

  auto page = discover_page(dist);
  if (!snapshot.empty()) write_snapshot(snapshot, page);

  std::ostringstream out;
  out << "// Generated by tools/gen_context.cpp from desktop/ and the built page. Do not edit.\n"
      << "#include \"shell/context.hpp\"\n#include \"util/url.hpp\"\n\n"
      << "namespace shell {\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
  int n = 0;
  for (const auto& [key, raw] : page) out << byte_array("kAsset" + std::to_string(n++), brotli(raw));
  out << "\nconst Asset kAssets[] = {\n";
  n = 0;
  for (const auto& [key, raw] : page) {
    out << "  {" << cpp_string(key) << "sv, kAsset" << n << ", " << raw.size() << "},\n";
    ++n;
  }
  out << "};\n\n" << byte_array("kIcon", icon);
  out << "\nconst WindowConfig kWindows[] = {\n";
  for (const auto& w : windows) {
    out << "  {" << cpp_string(string_field(w, "label")) << "sv, " << cpp_string(string_field(w, "url")) << "sv, "
        << cpp_string(w.contains("title") ? string_field(w, "title") : product) << "sv, " << int_field(w, "width")
        << ", " << int_field(w, "height") << ", " << int_field(w, "minWidth") << ", " << int_field(w, "minHeight")
        << ", " << (w.value("center", false) ? "true" : "false") << "},\n";
  }
  out << "};\n\nconst std::string_view kBundleIcons[] = {\n";
  for (const auto& i : bundle_icons) out << "  " << cpp_string(i) << "sv,\n";
  out << "};\n\nconst AccessGrant kAccess[] = {\n";
  for (const auto& g : grants) {
    out << "  {" << cpp_string(g.window) << "sv, " << (g.local_only ? "true" : "false") << ", "
        << cpp_string(g.command) << "sv},\n";
  }
  out << "};\n\nconst std::string_view kOpenerScope[] = {\n";
  for (const auto& s : scope) out << "  " << cpp_string(s) << "sv,\n";
  if (scope.empty()) out << "  \"\"sv,  // placeholder: an empty pattern matches no URL\n";
  out << "};\n\n}  // namespace\n\n";

  std::string authors;
  for (const auto& a : package.at("authors")) authors += (authors.empty() ? "" : ":") + a.get<std::string>();

  out << "Assets embedded_assets() { return Assets{kAssets}; }\n\n"
      << "Result<Context> generate_context(Assets assets) {\n"
      << "  auto version = parse_version(" << cpp_string(version) << "sv);\n"
      << "  if (!version) return fail(version.error());\n"
      << "  if (auto dev = util::url::parse(" << cpp_string(string_field(build, "devUrl")) << "sv); !dev) {\n"
      << "    return fail(\"DEV_URL_INVALID: \" + dev.error());\n"
      << "  }\n"
      << "  Context c;\n"
      << "  c.product_name = " << cpp_string(product) << "sv;\n"
      << "  c.version_text = " << cpp_string(version) << "sv;\n"
      << "  c.version = *version;\n"
      << "  c.identifier = " << cpp_string(identifier) << "sv;\n"
      << "  c.dev_url = " << cpp_string(string_field(build, "devUrl")) << "sv;\n"
      << "  c.csp = " << cpp_string(csp) << "sv;\n"
      << "  c.windows = kWindows;\n"
      << "  c.bundle_icons = kBundleIcons;\n"
      << "  c.package = PackageInfo{" << cpp_string(product) << "sv, " << cpp_string(version) << "sv, "
      << cpp_string(authors) << "sv, " << cpp_string(string_field(package, "description")) << "sv, "
      << cpp_string(string_field(package, "name")) << "sv};\n"
      << "  c.default_icon = Icon{" << icon_w << ", " << icon_h << ", kIcon};\n"
      << "  c.assets = assets;\n"
      << "  c.access = kAccess;\n"
      << "  c.opener_scope = std::span<const std::string_view>(kOpenerScope, " << scope.size() << ");\n"
      << "  return c;\n}\n\n}  // namespace shell\n";
  return out.str();
}

std::string depfile_path(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == ' ' || c == '#' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

// Rewrites `path` only when its content changes, so an unchanged context is not recompiled.
void write_if_changed(const fs::path& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (in && std::string(std::istreambuf_iterator<char>(in), {}) == content) return;
  in.close();
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw Failure("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  if (!opts.contains("--config") || !opts.contains("--dist") || !opts.contains("--out")) {
    std::fputs("usage: gen_context --config DIR --dist DIR --out FILE.cpp [--depfile FILE.d] [--snapshot DIR]\n", stderr);
    return 2;
  }
  try {
    const std::string source = generate_source(opts["--config"], opts["--dist"], opts["--snapshot"]);
    write_if_changed(opts["--out"], source);
    if (opts.contains("--depfile")) {
      std::string dep = depfile_path(opts["--out"]) + ":";
      // Directories are inputs too: a file added to or removed from the page changes them.
      for (const auto& dir : {fs::path(opts["--dist"]), fs::path(opts["--config"]) / "capabilities",
                              fs::path(opts["--config"]) / "permissions"}) {
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
          if (it->is_directory()) g_inputs.push_back(fs::absolute(it->path()).lexically_normal().string());
        }
        g_inputs.push_back(fs::absolute(dir).lexically_normal().string());
      }
      std::sort(g_inputs.begin(), g_inputs.end());
      g_inputs.erase(std::unique(g_inputs.begin(), g_inputs.end()), g_inputs.end());
      for (const auto& in : g_inputs) dep += " \\\n  " + depfile_path(in);
      write_if_changed(opts["--depfile"], dep + "\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen_context: %s\n", e.what());
    return 1;
  }
  return 0;
}
