/*
 * Fills a buffer through as many getrandom calls as needed, retrying EINTR, then writes each byte
 * as two lower-case hex digits, high nibble first; zero bytes give an empty string.
 */
#include "blocks/random_hex.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace qvpn::addons {

std::optional<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte result is reported as EIO, so errno always holds a reason when nullopt is
      // returned.
      if (n == 0) errno = EIO;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace qvpn::addons
