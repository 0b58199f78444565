#include "profile_check.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace qvh {

namespace {

// OpenVPN reads a configuration file through a line buffer of 256 bytes and
// refuses a piece that fills it; inside an inline block it reads pieces of
// at most 255 bytes and looks for the end tag at the start of each.
constexpr std::size_t kLineBuffer = 256;
constexpr std::size_t kInlinePiece = kLineBuffer - 1;
constexpr std::size_t kMaxWordBytes = 256;
constexpr std::size_t kMaxWords = 16;

// Options that would make OpenVPN, with the service's rights, run a program
// or load code (scripts, plugins, a replacement ip or system directory,
// crypto providers and engines), read a configuration the service has not
// checked, or leave the service's supervision: running in the background,
// a management port, and files written where the profile says.
constexpr std::array<std::string_view, 30> kRefused = {
    "up",          "down",          "route-up",       "route-pre-down",   "ipchange",
    "tls-verify",  "auth-user-pass-verify",           "client-connect",   "client-disconnect",
    "client-crresponse",            "learn-address",  "tls-crypt-v2-verify",
    "plugin",      "iproute",       "win-sys",        "providers",        "engine",
    "pkcs11-providers",             "config",         "daemon",           "management",
    "log",         "log-append",    "writepid",       "status",           "replay-persist",
    "ifconfig-pool-persist",        "genkey",         "script-security",  "dns-updown"};
// The last two are refused only with some values (see refused_option).
constexpr std::size_t kAlwaysRefused = kRefused.size() - 2;

// isspace() in the C locale, and the NUL that ends a C string, as OpenVPN counts them.
bool is_space(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Pieces of the text as fgets() with a buffer of max + 1 bytes gives them;
// OpenVPN then reads each as a C string, which ends at a NUL byte.
class Pieces {
 public:
  explicit Pieces(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  int line() const { return line_; }
  std::string_view next(std::size_t max) {
    std::size_t end = pos_;
    while (end < text_.size() && end - pos_ < max) {
      if (text_[end++] == '\n') {
        ++line_;
        break;
      }
    }
    std::string_view piece = text_.substr(pos_, end - pos_);
    pos_ = end;
    return piece.substr(0, piece.find('\0'));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

std::string not_allowed(int line, std::string_view name) {
  return "directive not allowed on line " + std::to_string(line) + ": " + std::string(name);
}

std::string unreadable(int line, std::string_view why) {
  return "line " + std::to_string(line) + " cannot be read safely: " + std::string(why);
}

// The option name as OpenVPN matches it, and in lower case: a name that
// differs only in case is one OpenVPN rejects anyway, so refusing it costs
// nothing and stays safe whatever a build does with case.
std::string option_name(std::string_view word) {
  if (word.size() >= 2 && word[0] == '-' && word[1] == '-') word.remove_prefix(2);
  return lower(word);
}

// OpenVPN reads the script level with atoi(): anything not a number is 0.
bool level_above_one(const std::string& word) {
  errno = 0;
  const long long level = std::strtoll(word.c_str(), nullptr, 10);
  if (errno == ERANGE) return level > 0;
  return level > 1;
}

// The refused option that `words` name, if any. "setenv opt" makes OpenVPN
// take the rest of the line as an option of its own.
std::optional<std::string> refused_option(std::vector<std::string> words) {
  std::size_t first = 0;
  while (words.size() - first >= 2 && option_name(words[first]) == "setenv" && lower(words[first + 1]) == "opt") {
    first += 2;
  }
  if (first == words.size()) return std::nullopt;
  const std::string name = option_name(words[first]);
  const bool has_value = words.size() - first >= 2;
  const std::string value = has_value ? words[first + 1] : std::string();
  for (std::size_t k = 0; k < kAlwaysRefused; ++k) {
    if (name == kRefused[k]) return name;
  }
  if (name == "script-security" && has_value && level_above_one(value)) return name;
  // Its own values "disable" and "force" keep OpenVPN's built-in handling.
  if (name == "dns-updown" && has_value && value != "disable" && value != "force") return name;
  return std::nullopt;
}

std::optional<std::string> scan(std::string_view text, bool whole_file, int first_line);

// An inline block is the option named by its tag with the block as its value.
std::optional<std::string> inline_refusal(const std::string& tag, const std::string& body, int line) {
  for (std::size_t k = 0; k < kAlwaysRefused; ++k) {
    if (tag == kRefused[k]) return not_allowed(line, tag);
  }
  if (tag == "script-security" || tag == "dns-updown") return not_allowed(line, tag);
  // A connection block holds options of its own.
  if (tag == "connection") return scan(body, false, line + 1);
  return std::nullopt;
}

std::optional<std::string> scan(std::string_view text, bool whole_file, int first_line) {
  Pieces in(text);
  bool first = true;
  while (!in.done()) {
    const int line = in.line() + first_line - 1;
    std::string_view piece = in.next(kLineBuffer);
    if (piece.size() >= kLineBuffer) return unreadable(line, "it is longer than 255 bytes");
    // OpenVPN skips a UTF-8 byte-order mark at the start of a file.
    if (whole_file && first && piece.substr(0, 3) == "\xEF\xBB\xBF") piece.remove_prefix(3);
    first = false;

    std::string why;
    auto words = split_profile_line(piece, why);
    if (!words) return unreadable(line, why);
    if (words->empty()) continue;

    const std::string head = option_name((*words)[0]);
    if (words->size() == 1 && head.size() >= 2 && head.front() == '<' && head.back() == '>') {
      const std::string tag = head.substr(1, head.size() - 2);
      const std::string close = "</" + tag + ">";
      std::string body;
      bool closed = false;
      while (!in.done()) {
        std::string_view p = in.next(kInlinePiece);
        std::size_t b = 0;
        while (b < p.size() && is_space(p[b])) ++b;
        if (lower(p.substr(b, close.size())) == close) {
          closed = true;
          break;
        }
        body.append(p);
      }
      if (!closed) return unreadable(line, "the inline block <" + tag + "> has no end tag");
      if (auto refusal = inline_refusal(tag, body, line)) return refusal;
      continue;
    }
    if (auto name = refused_option(std::move(*words))) return not_allowed(line, *name);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> split_profile_line(std::string_view line, std::string& error) {
  enum class State { Between, Bare, Quoted, SingleQuoted };
  std::vector<std::string> words;
  std::string word;
  State state = State::Between;
  bool escaped = false;
  // Every byte of the line and then its terminating NUL, as OpenVPN walks it.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const char in = i < line.size() ? line[i] : '\0';
    char out = 0;
    if (!escaped && in == '\\' && state != State::SingleQuoted) {
      escaped = true;
    } else {
      bool word_done = false;
      switch (state) {
        case State::Between:
          if (!is_space(in)) {
            if (in == ';' || in == '#') return words;
            if (!escaped && in == '"') {
              state = State::Quoted;
            } else if (!escaped && in == '\'') {
              state = State::SingleQuoted;
            } else {
              out = in;
              state = State::Bare;
            }
          }
          break;
        case State::Bare:
          if (!escaped && is_space(in)) {
            word_done = true;
          } else {
            out = in;
          }
          break;
        case State::Quoted:
          if (!escaped && in == '"') {
            word_done = true;
          } else {
            out = in;
          }
          break;
        case State::SingleQuoted:
          if (in == '\'') {
            word_done = true;
          } else {
            out = in;
          }
          break;
      }
      if (word_done) {
        words.push_back(std::move(word));
        word.clear();
        state = State::Between;
      }
      if (escaped && out != 0 && out != '\\' && out != '"' && !is_space(out)) {
        error = "a backslash that escapes nothing";
        return std::nullopt;
      }
      escaped = false;
    }
    if (out != 0) {
      if (word.size() >= kMaxWordBytes) {
        error = "a word longer than 256 bytes";
        return std::nullopt;
      }
      word.push_back(out);
    }
    if (words.size() >= kMaxWords) return words;
  }
  if (state == State::Quoted) {
    error = "no closing quotation (\")";
    return std::nullopt;
  }
  if (state == State::SingleQuoted) {
    error = "no closing single quotation (')";
    return std::nullopt;
  }
  return words;
}

std::optional<std::string> profile_refusal(std::string_view profile) { return scan(profile, true, 1); }

}  // namespace qvh
