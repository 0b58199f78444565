#include "profile_reader.hpp"

namespace qvpn::openvpn_profile {

namespace {

// OpenVPN reads a configuration file through a line buffer that takes 256
// bytes and refuses a piece that fills it; inside an inline block it reads
// pieces of at most 255 bytes and looks for the end tag at the start of each.
constexpr std::size_t kOptionLine = 256;
constexpr std::size_t kInlinePiece = kOptionLine - 1;
constexpr std::size_t kMaxWord = 256;
constexpr std::size_t kMaxWords = 16;

// isspace() in the C locale, plus the terminating NUL, as OpenVPN counts it.
bool is_space(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Pieces of the text as fgets() with a buffer of max + 1 bytes returns them;
// OpenVPN then treats each as a C string, which ends at a NUL byte.
class Pieces {
 public:
  Pieces(std::string_view text, int first_line) : text_(text), line_(first_line) {}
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
  int line_;
};

// OpenVPN drops a leading "--" from a word of at least three bytes.
void drop_double_dash(std::string& word) {
  if (word.size() >= 3 && word[0] == '-' && word[1] == '-') word.erase(0, 2);
}

// A <connection> block's text is read again line by line through a buffer
// of 256 bytes that cuts a longer line without a word. Lines that fit read
// the same there as in the file; a longer one is refused.
std::optional<Unreadable> connection_line_too_long(std::string_view body, int first_line) {
  int line = first_line;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    std::size_t with_newline = end == std::string_view::npos ? body.size() - start : end + 1 - start;
    if (with_newline >= kOptionLine) return Unreadable{line, "it is longer than 255 bytes"};
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++line;
  }
  return std::nullopt;
}

class Reader {
 public:
  explicit Reader(Profile& out) : out_(out) {}

  // False once a line cannot be read (out_.unreadable says which).
  bool read(std::string_view text, bool whole_file, int first_line) {
    Pieces in(text, first_line);
    bool first = true;
    while (!in.done()) {
      const int line = in.line();
      std::string_view piece = in.next(kOptionLine);
      if (piece.size() >= kOptionLine) return refuse(line, "it is longer than 255 bytes");
      // OpenVPN skips a UTF-8 byte-order mark at the start of a file.
      if (whole_file && first && piece.substr(0, 3) == "\xEF\xBB\xBF") piece.remove_prefix(3);
      first = false;

      LineWords split = split_line(piece);
      if (!split.error.empty()) return refuse(line, split.error);
      std::vector<std::string>& words = split.words;
      if (words.empty()) continue;
      drop_double_dash(words[0]);

      const std::string& head = words[0];
      if (words.size() == 1 && head.size() >= 2 && head.front() == '<' && head.back() == '>') {
        if (!read_inline(in, head.substr(1, head.size() - 2), line)) return false;
        continue;
      }
      add_option(std::move(words), line);
    }
    return true;
  }

 private:
  bool refuse(int line, std::string why) {
    out_.unreadable = Unreadable{line, std::move(why)};
    return false;
  }

  bool read_inline(Pieces& in, std::string tag, int line) {
    const std::string close = "</" + tag + ">";
    std::string body;
    bool closed = false;
    while (!in.done()) {
      std::string_view p = in.next(kInlinePiece);
      std::size_t b = 0;
      while (b < p.size() && is_space(p[b])) ++b;
      if (p.substr(b, close.size()) == close) {
        closed = true;
        break;
      }
      body.append(p);
    }
    if (!closed) return refuse(line, "the inline block <" + tag + "> has no end tag");
    // A connection block holds options of its own, read in its place.
    if (tag == "connection") {
      if (auto too_long = connection_line_too_long(body, line + 1)) {
        out_.unreadable = std::move(too_long);
        return false;
      }
      return read(body, false, line + 1);
    }
    out_.directives.push_back(Directive{std::move(tag), {std::move(body)}, line, true});
    return true;
  }

  // "setenv opt" makes OpenVPN take the rest of the line as an option of its
  // own. It is looked through here in any letter case and more than once,
  // which reads more as an option than OpenVPN does, never less.
  void add_option(std::vector<std::string> words, int line) {
    std::size_t first = 0;
    while (words.size() - first >= 2 && same_letters(words[first], "setenv") &&
           same_letters(words[first + 1], "opt")) {
      first += 2;
      if (first == words.size()) return;  // OpenVPN only warns of an empty one
      drop_double_dash(words[first]);
    }
    Directive d;
    d.name = std::move(words[first]);
    d.args.assign(std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(first) + 1),
                  std::make_move_iterator(words.end()));
    d.line = line;
    out_.directives.push_back(std::move(d));
  }

  Profile& out_;
};

}  // namespace

LineWords split_line(std::string_view line) {
  enum class State { Between, Bare, Quoted, SingleQuoted };
  LineWords out;
  std::string word;
  State state = State::Between;
  bool escaped = false;
  // Every byte of the line, then its terminating NUL, as OpenVPN walks it.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const char in = i < line.size() ? line[i] : '\0';
    char kept = 0;
    if (!escaped && in == '\\' && state != State::SingleQuoted) {
      escaped = true;
    } else {
      bool word_done = false;
      switch (state) {
        case State::Between:
          if (!is_space(in)) {
            if (in == ';' || in == '#') return out;  // a comment ends the line
            if (!escaped && in == '"') {
              state = State::Quoted;
            } else if (!escaped && in == '\'') {
              state = State::SingleQuoted;
            } else {
              kept = in;
              state = State::Bare;
            }
          }
          break;
        case State::Bare:
          if (!escaped && is_space(in)) word_done = true;
          else kept = in;
          break;
        case State::Quoted:
          if (!escaped && in == '"') word_done = true;
          else kept = in;
          break;
        case State::SingleQuoted:
          if (in == '\'') word_done = true;
          else kept = in;
          break;
      }
      if (word_done) {
        out.words.push_back(std::move(word));
        word.clear();
        state = State::Between;
      }
      if (escaped && kept != 0 && !(kept == '\\' || kept == '"' || is_space(kept))) {
        out.error = "a backslash that escapes nothing";
        return out;
      }
      escaped = false;
    }
    if (kept != 0) {
      if (word.size() >= kMaxWord) {
        out.error = "a word longer than 256 bytes";
        return out;
      }
      word.push_back(kept);
    }
    if (out.words.size() >= kMaxWords) return out;
  }
  if (state == State::Quoted) out.error = "no closing quotation (\")";
  if (state == State::SingleQuoted) out.error = "no closing single quotation (')";
  return out;
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Profile read_profile(std::string_view text) {
  Profile out;
  Reader(out).read(text, true, 1);
  return out;
}

}  // namespace qvpn::openvpn_profile
