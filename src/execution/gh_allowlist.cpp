// GitHub command-line allow-list and repository reference validators.
#include "execution/gh_allowlist.hpp"

#include <array>

#include "util/text.hpp"
#include "util/url.hpp"

namespace execution {
namespace {

// Decides from text alone whether a gh argument list is one of a few viewing or listing calls, and
// whether a repository reference names the GitHub host. is_allowed_gh_operation refuses clustered
// short flags first, then makes one pass over flags and their values, then judges the command pair
// and the remaining positionals. References with an http prefix go to the two URL validators,
// which share parse_github_url; the others are split at slashes and end in owner_and_name. No
// state is kept between calls.
bool is_github_host(std::string_view host) { return util::ascii_lower(host) == kGitHubHost; }

// An owner may not hold a dot, while name_char adds it: my.repo is a valid name, but my.org is no
// valid owner.
bool owner_char(char32_t c) { return util::is_alphanumeric(c) || c == U'-' || c == U'_'; }
bool name_char(char32_t c) { return owner_char(c) || c == U'.'; }

// An empty text passes, since no character fails, so owner_and_name has to test for emptiness
// first.
template <class Pred>
bool all_chars(std::string_view text, Pred pred) {
  for (char32_t c : util::decode_utf8(text)) {
    if (!pred(c)) return false;
  }
  return true;
}

// Takes off every trailing .git: repo.git.git gives repo, and a bare .git gives an empty name,
// which the callers refuse. The result is a view into the argument, so that text must outlive it.
std::string_view strip_git_suffixes(std::string_view name) {
  while (name.ends_with(".git")) name.remove_suffix(4);
  return name;
}

bool owner_and_name(std::string_view owner, std::string_view name) {
  name = strip_git_suffixes(name);
  if (owner.empty() || name.empty() || owner.starts_with('.') || name.starts_with('.')) return false;
  return all_chars(owner, owner_char) && all_chars(name, name_char);
}

// Empty pieces are kept so that a stray slash changes the count: a//b gives three pieces, and an
// empty text gives one. The pieces are views into `text`.
std::vector<std::string_view> split_keep_empty(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find('/');
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

bool is_http_prefixed(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

struct GitHubUrl {
  util::url::Url url;
  std::vector<std::string> segments;  // the path's non-empty segments
};

// Steps shared by both URL forms: https on the GitHub host, no credentials, the standard port.
std::optional<GitHubUrl> parse_github_url(std::string_view text) {
  auto parsed = util::url::parse(util::trim(text));
  if (!parsed) return std::nullopt;
  const util::url::Url& url = *parsed;
  if (url.scheme != "https" || url.has_credentials()) return std::nullopt;
  if (url.port && *url.port != 443) return std::nullopt;
  if (!is_github_host(url.host)) return std::nullopt;
  GitHubUrl out{url, {}};
  // Empty segments are dropped, so /owner/repo/ still counts as two. Each piece is copied into a
  // string because the address it views is local to this function.
  for (auto piece : split_keep_empty(url.path)) {
    if (!piece.empty()) out.segments.emplace_back(piece);
  }
  return out;
}

}  // namespace

bool is_gh_token_flag(std::string_view a) {
  return a == "-t" || a == "--show-token" || a.starts_with("--show-token=") || a.starts_with("-t=");
}
bool is_gh_web_flag(std::string_view a) { return a == "-w" || a == "--web" || a.starts_with("--web=") || a.starts_with("-w="); }

bool is_clustered_short_flag(std::string_view arg) { return arg.size() >= 3 && arg[0] == '-' && arg[1] != '-'; }

std::vector<std::string> gh_positionals(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (!a.starts_with('-')) out.push_back(a);
  }
  return out;
}

bool is_valid_github_web_url(std::string_view text) {
  auto parsed = parse_github_url(text);
  // More segments are fine: /owner/repo/pull/12 passes on its first two.
  if (!parsed || parsed->segments.size() < 2) return false;
  const std::string& owner = parsed->segments[0];
  const std::string_view name = strip_git_suffixes(parsed->segments[1]);
  return !owner.empty() && !name.empty() && owner.find("..") == std::string::npos &&
         name.find("..") == std::string_view::npos;
}

bool is_valid_github_https_url(std::string_view text) {
  auto parsed = parse_github_url(text);
  if (!parsed || parsed->url.query || parsed->url.fragment || parsed->segments.size() != 2) return false;
  const std::string& owner = parsed->segments[0];
  const std::string& name = parsed->segments[1];
  if (owner.find("..") != std::string::npos || name.find("..") != std::string::npos) return false;
  return owner_and_name(owner, name);
}

bool is_valid_github_repo_specifier(std::string_view text) {
  const std::string trimmed = util::trim(text);
  if (is_http_prefixed(trimmed)) return is_valid_github_https_url(trimmed) || is_valid_github_web_url(trimmed);
  const auto pieces = split_keep_empty(trimmed);
  if (pieces.size() == 2) return owner_and_name(pieces[0], pieces[1]);
  if (pieces.size() == 3) return is_github_host(pieces[0]) && owner_and_name(pieces[1], pieces[2]);
  return false;
}

bool is_allowed_gh_operation(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // An argument such as -tw or -Rowner/repo packs several flags or a value into one text, which
    // the exact comparisons below would not recognise.
    if (is_clustered_short_flag(a)) return false;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Lower-casing lets -R match -r; repository values are still taken from the argument as
    // written.
    const std::string lower = util::ascii_lower(args[i]);
    if (is_gh_token_flag(lower) || is_gh_web_flag(lower)) return false;
    const bool has_next = i + 1 < args.size();
    if (lower == "--hostname" || lower == "-h") {
      if (!has_next || !is_github_host(args[i + 1])) return false;
    } else if (lower.starts_with("--hostname=")) {
      if (!is_github_host(std::string_view(lower).substr(11))) return false;
    } else if (lower == "--repo" || lower == "-r") {
      if (!has_next || !is_valid_github_repo_specifier(args[i + 1])) return false;
    } else if (lower.starts_with("--repo=")) {
      if (!is_valid_github_repo_specifier(std::string_view(args[i]).substr(7))) return false;
    }
  }
  const auto positional = gh_positionals(args);
  // A value given apart from its flag counts as a positional. So --repo o/r pr view is refused,
  // its first positional being o/r, while pr view --repo o/r passes.
  if (positional.size() < 2) return false;
  static constexpr std::array<std::string_view, 5> kViewListGroups{"pr", "run", "repo", "issue", "release"};
  const std::string& group = positional[0];
  const std::string& verb = positional[1];
  bool allowed = group == "auth" && verb == "status";
  for (auto g : kViewListGroups) allowed = allowed || (group == g && (verb == "view" || verb == "list"));
  if (!allowed) return false;
  for (std::size_t i = 2; i < positional.size(); ++i) {
    const std::string& p = positional[i];
    // A positional without a slash, such as the number 12, needs no further check; one with a
    // slash must read as a repository reference.
    if (is_http_prefixed(p)) {
      if (!is_valid_github_https_url(p) && !is_valid_github_web_url(p)) return false;
    } else if (p.find('/') != std::string::npos) {
      if (!is_valid_github_repo_specifier(p)) return false;
    }
  }
  return true;
}

}  // namespace execution
