#include "platform/utf8.hpp"

#include <cstdint>

namespace qvpn {

namespace {

// Length of the well-formed sequence that starts at s[i], or 0 when the bytes
// there are not one. On failure *maximal is set to the length of the maximal
// subpart: the longest prefix that could still have begun a valid sequence
// (at least 1), which is what one U+FFFD replaces.
size_t decode_at(std::string_view s, size_t i, size_t* maximal, char32_t* cp = nullptr) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *maximal = 1;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;   // no overlongs
    if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;   // no overlongs
    if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return 0;  // C0, C1, F5..FF, or a stray continuation byte
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    v = (v << 6) | (t & 0x3F);
    *maximal = k + 1;
  }
  if (cp) *cp = v;
  return need;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t ws_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t start = end - len;
    const unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t maximal;
    char32_t cp;
    if (decode_at(s, start, &maximal, &cp) == len && is_white_space(cp)) return len;
    return 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t maximal;
    size_t n = decode_at(bytes, i, &maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t maximal;
    size_t n = decode_at(bytes, i, &maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_ws(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t maximal;
    char32_t cp;
    size_t n = decode_at(s, begin, &maximal, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = ws_before(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim_unicode_ws(s).empty(); }

}  // namespace qvpn
