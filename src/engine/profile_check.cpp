#include "engine/profile_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/unique_fd.hpp"

namespace qvpn::engine {

namespace {

// OpenVPN's configuration line buffer holds 256 bytes: a piece of that length
// is refused as too long. Inside an inline block it reads pieces of at most
// 255 bytes and looks for the end tag at the start of each piece.
constexpr std::size_t kOptionLine = 256;
constexpr std::size_t kInlinePiece = kOptionLine - 1;
constexpr std::size_t kMaxWord = 256;
constexpr std::size_t kMaxWords = 16;

// Options that run a program or load code: scripts, plugins, a replacement
// for ip, crypto providers and engines, and nested configuration files
// (which would escape this check).
constexpr std::string_view kRunsCode = "would run a program or load code.";
// OpenVPN has to stay the program's child, its output on the program's pipes
// (the session reads its markers there), and its effects on the machine
// limited to the tunnel.
constexpr std::string_view kDetaches = "would take OpenVPN out of the program's supervision.";
constexpr std::string_view kSendsOutputAway = "would send OpenVPN's output away from the program.";
constexpr std::string_view kWritesFiles = "would make OpenVPN write a file of its own.";
constexpr std::string_view kOpensControlPort = "would open a control port outside the program.";

struct Refused {
  std::string_view name;
  std::string_view why;
};
constexpr std::array<Refused, 26> kRefused = {{
    {"up", kRunsCode},
    {"down", kRunsCode},
    {"route-up", kRunsCode},
    {"route-pre-down", kRunsCode},
    {"ipchange", kRunsCode},
    {"tls-verify", kRunsCode},
    {"auth-user-pass-verify", kRunsCode},
    {"client-connect", kRunsCode},
    {"client-disconnect", kRunsCode},
    {"client-crresponse", kRunsCode},
    {"learn-address", kRunsCode},
    {"tls-crypt-v2-verify", kRunsCode},
    {"plugin", kRunsCode},
    {"iproute", kRunsCode},
    {"config", kRunsCode},
    {"providers", kRunsCode},
    {"engine", kRunsCode},
    {"pkcs11-providers", kRunsCode},
    {"daemon", kDetaches},
    {"inetd", kDetaches},
    {"log", kSendsOutputAway},
    {"log-append", kSendsOutputAway},
    {"syslog", kSendsOutputAway},
    {"writepid", kWritesFiles},
    {"status", kWritesFiles},
    {"management", kOpensControlPort},
}};

// isspace() in the C locale, plus the terminating NUL, as OpenVPN counts it.
bool is_space(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A piece of the text as fgets() with a buffer of max + 1 bytes returns it.
// OpenVPN then treats it as a C string: it ends at a NUL byte.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;
  int physical_line = 1;

  bool done() const { return pos >= text.size(); }
  std::string_view next(std::size_t max, int* line_of_piece) {
    *line_of_piece = physical_line;
    std::size_t end = pos;
    while (end < text.size() && end - pos < max) {
      if (text[end++] == '\n') {
        ++physical_line;
        break;
      }
    }
    std::string_view piece = text.substr(pos, end - pos);
    pos = end;
    if (auto nul = piece.find('\0'); nul != std::string_view::npos) piece = piece.substr(0, nul);
    return piece;
  }
};

std::string refusal(std::string_view directive, std::string_view why) {
  return "Refusing OpenVPN profile: the directive \"" + std::string(directive) + "\" " +
         std::string(why);
}

// OpenVPN itself matches option names exactly; a name in other letter case is
// refused all the same, as no profile has a use for it.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The refusal of an option or inline block by its name alone.
std::optional<std::string> refused_by_name(std::string_view name) {
  for (const auto& r : kRefused)
    if (same_name(name, r.name)) return refusal(r.name, r.why);
  return std::nullopt;
}

std::string unreadable(int line, std::string_view why) {
  return "Refusing OpenVPN profile: line " + std::to_string(line) +
         " cannot be read safely: " + std::string(why) + ".";
}

void drop_double_dash(std::string& word) {
  if (word.size() >= 2 && word[0] == '-' && word[1] == '-') word.erase(0, 2);
}

// OpenVPN reads the level with atoi(); anything that is not a number is 0.
long long level_of(const std::string& word) {
  errno = 0;
  long long v = std::strtoll(word.c_str(), nullptr, 10);
  if (errno == ERANGE) return v > 0 ? 2 : 0;
  return v;
}

// The option named by the words (after "setenv opt", which makes OpenVPN take
// the rest of the line as an option of its own) is refused?
std::optional<std::string> option_refusal(std::vector<std::string> words) {
  drop_double_dash(words[0]);
  while (words.size() >= 2 && words[0] == "setenv" && words[1] == "opt") {
    words.erase(words.begin(), words.begin() + 2);
    if (words.empty()) return std::nullopt;
    drop_double_dash(words[0]);
  }
  const std::string& name = words[0];
  if (auto r = refused_by_name(name)) return r;
  if (same_name(name, "script-security") && words.size() >= 2 && level_of(words[1]) > 1)
    return refusal("script-security", kRunsCode);
  // Its own words "disable" and "force" keep the built-in handling.
  if (same_name(name, "dns-updown") && words.size() >= 2 && words[1] != "disable" &&
      words[1] != "force")
    return refusal("dns-updown", kRunsCode);
  return std::nullopt;
}

std::optional<std::string> scan(std::string_view text, bool top_level, int line_offset);

// An inline block: the option named by its tag, with the block as its value.
std::optional<std::string> inline_refusal(const std::string& tag, const std::string& body,
                                          int line) {
  if (auto r = refused_by_name(tag)) return r;
  for (std::string_view d : {"script-security", "dns-updown"})
    if (same_name(tag, d)) return refusal(d, kRunsCode);
  // A connection block holds options of its own.
  if (tag == "connection") return scan(body, false, line);
  return std::nullopt;
}

std::optional<std::string> scan(std::string_view text, bool top_level, int line_offset) {
  Reader in{text};
  bool first = true;
  while (!in.done()) {
    int line = 0;
    std::string_view piece = in.next(kOptionLine, &line);
    line += line_offset;
    if (piece.size() >= kOptionLine) return unreadable(line, "it is longer than 255 bytes");
    // OpenVPN skips a UTF-8 byte-order mark at the start of a file.
    if (top_level && first && piece.substr(0, 3) == "\xEF\xBB\xBF") piece.remove_prefix(3);
    first = false;

    auto split = split_openvpn_line(piece);
    if (!split) return unreadable(line, split.error());
    std::vector<std::string> words = std::move(split).value();
    if (words.empty()) continue;

    std::string head = words[0];
    drop_double_dash(head);
    if (words.size() == 1 && head.size() >= 2 && head.front() == '<' && head.back() == '>') {
      std::string tag = head.substr(1, head.size() - 2);
      std::string close = "</" + tag + ">";
      std::string body;
      bool closed = false;
      while (!in.done()) {
        int body_line = 0;
        std::string_view p = in.next(kInlinePiece, &body_line);
        std::size_t b = 0;
        while (b < p.size() && is_space(p[b])) ++b;
        if (p.substr(b, close.size()) == close) {
          closed = true;
          break;
        }
        body.append(p);
      }
      if (!closed) return unreadable(line, "the inline block <" + tag + "> has no end tag");
      if (auto r = inline_refusal(tag, body, line); r) return r;
      continue;
    }
    if (auto r = option_refusal(std::move(words)); r) return r;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> split_openvpn_line(std::string_view line) {
  enum class State { Initial, Unquoted, Quoted, SingleQuoted };
  std::vector<std::string> words;
  std::string word;
  State state = State::Initial;
  bool backslash = false;
  // Every byte of the line, then its terminating NUL, as OpenVPN walks it.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const char in = i < line.size() ? line[i] : '\0';
    char out = 0;
    if (!backslash && in == '\\' && state != State::SingleQuoted) {
      backslash = true;
    } else {
      bool word_done = false;
      switch (state) {
        case State::Initial:
          if (!is_space(in)) {
            if (in == ';' || in == '#') return words;  // a comment ends the line
            if (!backslash && in == '"') {
              state = State::Quoted;
            } else if (!backslash && in == '\'') {
              state = State::SingleQuoted;
            } else {
              out = in;
              state = State::Unquoted;
            }
          }
          break;
        case State::Unquoted:
          if (!backslash && is_space(in)) word_done = true;
          else out = in;
          break;
        case State::Quoted:
          if (!backslash && in == '"') word_done = true;
          else out = in;
          break;
        case State::SingleQuoted:
          if (in == '\'') word_done = true;
          else out = in;
          break;
      }
      if (word_done) {
        words.push_back(std::move(word));
        word.clear();
        state = State::Initial;
      }
      if (backslash && out != 0 && !(out == '\\' || out == '"' || is_space(out)))
        return Err("a backslash that escapes nothing");
      backslash = false;
    }
    if (out != 0) {
      if (word.size() >= kMaxWord) return Err("a word longer than 256 bytes");
      word.push_back(out);
    }
    if (words.size() >= kMaxWords) return words;
  }
  if (state == State::Quoted) return Err("no closing quotation (\")");
  if (state == State::SingleQuoted) return Err("no closing single quotation (')");
  return words;
}

std::optional<std::string> profile_refusal(std::string_view profile_text) {
  return scan(profile_text, true, 0);
}

Status check_profile_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kLargestProfile) return Err(std::string(kProfileTooLarge));
  }
  if (auto refused = profile_refusal(text)) return Err(std::move(*refused));
  return {};
}

}  // namespace qvpn::engine
