// The repository configuration allow-list and the refspec rule.
#include "execution/git_config_rules.hpp"

#include <array>

#include "execution/gh_allowlist.hpp"
#include "util/text.hpp"

namespace execution {
namespace {

// Turns git configuration text into entries and judges single entries against a fixed allow-list.
// parse_git_config drives one Reader over the bytes and lends it to read_header after an opening
// bracket and to read_value after an equals sign, so all three share one position and line count.
// Parsing only says what the text holds; is_allowed_git_config_entry decides whether an entry may
// stay, so a caller has to run both. Unreadable text ends the parse with a line number, and an
// entry that no rule admits comes back as a refusal message.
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
    // The range test must come before the cast: U+222F cut down to one byte would be 0x2F, a
    // slash, and pass as an ASCII character.
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (!util::is_alphanumeric(c)) return false;
  }
  return true;
}

std::string not_github_repository(std::string_view url) {
  return "SECURITY_BLOCKED: Remote URL '" + std::string(url) + "' is not a valid https://" + std::string(kGitHubHost) +
         " repository";
}

// git's character classes, ASCII only, as its own ctype has them.
bool git_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes arrive here as unsigned values, so one of 0x80 or above belongs to none of these classes.
bool git_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool git_key_char(int c) { return git_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// The text as git's reader hands it out: "\r\n" reads as "\n", the end reads as a final "\n".
struct Reader {
  std::string_view text;
  std::size_t at = 0;
  std::size_t line = 1;
  // Tells the made-up final line break from a real one. Loops that stop at a line break therefore
  // stop at the end of the text too.
  bool eof = false;
  // Stays set once a NUL byte was read, so a caller may test it after several reads.
  bool nul = false;

  int next() {
    if (at >= text.size()) {
      eof = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(text[at++]);
    if (c == '\0') nul = true;
    if (c == '\r' && at < text.size() && text[at] == '\n') c = text[at++];
    // Counted after the pair is folded, so "\r\n" adds one line and not two.
    if (c == '\n') ++line;
    return c;
  }
};

// `[name]`, `[name "subsection"]`; the opening bracket is read.
bool read_header(Reader& in, std::string& name, std::optional<std::string>& subsection) {
  name.clear();
  subsection.reset();
  for (;;) {
    int c = in.next();
    if (in.eof || in.nul) return false;
    if (c == ']') return !name.empty();
    if (git_space(c)) {
      do {
        // The end of the text also arrives as a line break, so an unfinished header fails here and
        // cannot loop.
        if (c == '\n') return false;
        c = in.next();
      } while (git_space(c));
      if (c != '"') return false;
      std::string sub;
      for (;;) {
        c = in.next();
        if (c == '\n' || in.nul) return false;
        if (c == '"') break;
        if (c == '\\') {
          // A backslash makes the next character literal, whatever it is: "a\tb" in a subsection
          // gives atb, unlike the escapes in a value.
          c = in.next();
          if (c == '\n' || in.nul) return false;
        }
        sub += static_cast<char>(c);
      }
      subsection = std::move(sub);
      return in.next() == ']';
    }
    if (!git_key_char(c) && c != '.') return false;
    // Dots stay part of the name, so [branch.main] gives the section branch.main without a
    // subsection, which the allow-list then refuses.
    name += lower(c);
  }
}

// The value after "=": quotes toggle, escapes are \\ \" \n \t \b and a line break, a comment
// outside quotes ends it, white space outside quotes is dropped at both ends. Inside, each unquoted
// blank reads as one space; any other unquoted white space (a tab, a lone carriage return) is read
// differently by different versions of git, so such a value is not read at all.
std::optional<std::string> read_value(Reader& in) {
  std::string value;
  bool quote = false;
  bool comment = false;
  std::string pending;  // unquoted white space after the value so far
  for (;;) {
    int c = in.next();
    if (in.nul) return std::nullopt;
    if (c == '\n') {
      if (quote) return std::nullopt;
      return value;
    }
    // Skipping comes before the backslash handling, so a backslash at the end of a comment does
    // not carry it onto the next line.
    if (comment) continue;
    if (git_space(c) && !quote) {
      // Held back until more of the value follows: in a  b ; note the two blanks between a and b
      // are kept, while the one before the semicolon is never added.
      if (!value.empty()) pending += static_cast<char>(c);
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    // Reached only when more value follows, so a tab at the end of the line or before a comment
    // does no harm, while one between two words fails the read.
    if (pending.find_first_not_of(' ') != std::string::npos) return std::nullopt;
    value += pending;
    pending.clear();
    if (c == '\\') {
      c = in.next();
      if (in.nul) return std::nullopt;
      switch (c) {
        case '\n': continue;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return std::nullopt;
      }
      // Added here and not passed on to the quote test, so an escaped quote lands in the value
      // without opening or closing anything.
      value += static_cast<char>(c);
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value += static_cast<char>(c);
  }
}

}  // namespace

std::optional<std::string> is_allowed_git_config_entry(std::string_view section, const std::optional<std::string>& subsection,
                                                       std::string_view key, std::string_view value) {
  // Section and key are compared without regard to ASCII case, but the subsection is compared as
  // written, so [remote "Origin"] is refused. Messages quote the original spelling.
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
  // Sections such as include, url, alias and credential end here; git would use them to read other
  // files, rewrite addresses or run commands. Harmless ones such as user are refused as well.
  return "SECURITY_BLOCKED: Section '[" + std::string(section) + "]' is forbidden in repository configuration";
}

std::expected<std::vector<GitConfigEntry>, std::size_t> parse_git_config(std::string_view text) {
  Reader in{text};
  if (text.starts_with("\xEF\xBB\xBF")) in.at = 3;  // git skips a byte-order mark
  std::vector<GitConfigEntry> entries;
  std::string section;
  std::optional<std::string> subsection;
  bool comment = false;
  for (;;) {
    // Taken before the read, so an error in a header or in a value of several lines reports where
    // that item began.
    const std::size_t line = in.line;
    int c = in.next();
    if (in.nul) return std::unexpected(line);
    if (c == '\n') {
      if (in.eof) return entries;
      comment = false;
      continue;
    }
    if (comment || git_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      if (!read_header(in, section, subsection)) return std::unexpected(line);
      continue;
    }
    if (!git_alpha(c)) return std::unexpected(line);
    // Section and subsection carry over from the last header. A key before any header gets an
    // empty section, which the parser accepts and the allow-list refuses.
    GitConfigEntry entry{section, subsection, std::string(1, static_cast<char>(c)), std::nullopt, line};
    for (;;) {
      c = in.next();
      if (in.eof || !git_key_char(c)) break;
      entry.key += static_cast<char>(c);
    }
    if (in.nul) return std::unexpected(line);
    while (c == ' ' || c == '\t') c = in.next();
    // A line break right after the key leaves the value unset, which differs from an empty value
    // after an equals sign.
    if (c != '\n') {
      if (c != '=') return std::unexpected(line);
      entry.value = read_value(in);
      if (!entry.value) return std::unexpected(line);
    }
    entries.push_back(std::move(entry));
  }
}

bool is_safe_git_refspec(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  // A leading hyphen could make a command take the name for an option.
  if (text.front() == '-') return false;
  // Two dots are git's range notation: main..dev names two revisions, not one ref.
  if (text.find("..") != std::string_view::npos) return false;
  for (char c : text) {
    if (c == '\0' || c == '\r' || c == '\n' || c == ' ' || c == '~' || c == '^' || c == ':') return false;
  }
  return only_name_characters(text, "*+-./_");
}

}  // namespace execution
