// The repository configuration allow-list and the refspec rule.
#include "execution/git_config_rules.hpp"

#include <array>

#include "execution/gh_allowlist.hpp"
#include "util/text.hpp"

namespace execution {
namespace {

constexpr std::array<std::string_view, 12> kCoreKeys{
    "bare",       "filemode",   "autocrlf",     "safecrlf",         "symlinks",          "checkstat",
    "ignorecase", "trustctime", "hidedotfiles", "logallrefupdates", "precomposeunicode", "repositoryformatversion"};

std::string not_permitted(std::string_view prefix, std::string_view key) {
  return "SECURITY_BLOCKED: Directive '" + std::string(prefix) + std::string(key) +
         "' is not on the permitted Git config allowlist";
}

// Every character a letter or digit (Unicode classes) or one of `extra`.
bool only_name_characters(std::string_view text, std::string_view extra) {
  if (!util::is_valid_utf8(text)) return false;
  for (char32_t c : util::decode_utf8(text)) {
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (!util::is_alphanumeric(c)) return false;
  }
  return true;
}

std::string not_github_repository(std::string_view url) {
  return "SECURITY_BLOCKED: Remote URL '" + std::string(url) + "' is not a valid https://" + std::string(kGitHubHost) +
         " repository";
}

}  // namespace

std::optional<std::string> is_allowed_git_config_entry(std::string_view section, const std::optional<std::string>& subsection,
                                                       std::string_view key, std::string_view value) {
  const std::string s = util::ascii_lower(section);
  const std::string k = util::ascii_lower(key);
  if (s == "core") {
    if (subsection) return "SECURITY_BLOCKED: [core] section does not permit subsections";
    for (auto allowed : kCoreKeys) {
      if (k == allowed) return std::nullopt;
    }
    return not_permitted("core.", key);
  }
  if (s == "extensions") {
    if (subsection) return "SECURITY_BLOCKED: [extensions] section does not permit subsections";
    if (k != "worktreeconfig") return not_permitted("extensions.", key);
    if (value == "true" || value == "false" || value == "0" || value == "1") return std::nullopt;
    return "SECURITY_BLOCKED: Invalid extensions.worktreeConfig value: '" + std::string(value) + "'";
  }
  if (s == "remote") {
    if (!subsection || *subsection != "origin")
      return "SECURITY_BLOCKED: Remote section '[remote \"" + subsection.value_or("") +
             "\"]' is forbidden; only 'origin' is permitted";
    if (k == "url" || k == "pushurl") {
      if (is_valid_github_https_url(value)) return std::nullopt;
      return not_github_repository(value);
    }
    if (k == "fetch") {
      if (only_name_characters(value, "*+-./:_")) return std::nullopt;
      return "SECURITY_BLOCKED: Invalid fetch refspec in remote config: '" + std::string(value) + "'";
    }
    return not_permitted("remote.origin.", key);
  }
  if (s == "branch") {
    if (k == "merge") {
      if (is_safe_git_refspec(value)) return std::nullopt;
      return "SECURITY_BLOCKED: Unsafe branch.merge refspec: '" + std::string(value) + "'";
    }
    if (k == "remote") {
      if (value == "origin") return std::nullopt;
      return "SECURITY_BLOCKED: branch.remote must be 'origin', got '" + std::string(value) + "'";
    }
    if (k == "rebase") {
      if (value == "true" || value == "false") return std::nullopt;
      return "SECURITY_BLOCKED: Invalid branch.rebase value: '" + std::string(value) + "'";
    }
    return not_permitted("branch.", key);
  }
  return "SECURITY_BLOCKED: Section '[" + std::string(section) + "]' is forbidden in repository configuration";
}

bool is_safe_git_refspec(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  if (text.front() == '-') return false;
  if (text.find("..") != std::string_view::npos) return false;
  for (char c : text) {
    if (c == '\0' || c == '\r' || c == '\n' || c == ' ' || c == '~' || c == '^' || c == ':') return false;
  }
  return only_name_characters(text, "*+-./_");
}

}  // namespace execution
