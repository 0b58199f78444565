/*
 * Serves the embedded web files from a table of Brotli-compressed entries sorted by path. find
 * binary-searches the table, get decompresses one entry, and serve tries fallback paths until one
 * of them decodes. normalize_request_path prepares a raw URI path for serve, and mime_type_for
 * names the type of whichever path answered.
 */
#include "desktop/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace qvpn::desktop {

namespace generated {
extern const AssetEntry kAssets[];
extern const std::size_t kAssetCount;
}  // namespace generated

const AssetEntry* AssetTable::find(std::string_view path) const {
  // lower_bound needs the entries sorted ascending by path; a hit must still match exactly,
  // because lower_bound returns the first entry not less than the path.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  auto r = brotli_decompress(e->data, e->size, e->raw_size);
  // A corrupt entry reads the same as a missing one, so serve moves on to its next candidate.
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  std::string p(request_path.empty() ? "/" : request_path);
  std::array<std::string, 4> candidates = {
      p, p + ".html", p.back() == '/' ? p + "index.html" : p + "/index.html", "/index.html"};
  for (const auto& c : candidates) {
    if (auto bytes = get(c)) {
      return ServedAsset{c, std::string(mime_type_for(c)), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                      std::size_t expected_size) {
  // The stored size is exact; a one-byte spare lets an empty file decode too.
  std::string out(expected_size + 1, '\0');
  std::size_t n = out.size();
  if (BrotliDecoderDecompress(size, data, &n, reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return Err("corrupt embedded asset");
  }
  // Output that stops short of the stored size is an error too; with raw_size 0, the one-byte
  // buffer decodes to n = 0.
  if (n != expected_size) return Err("embedded asset has the wrong size");
  out.resize(n);
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".geojson", "application/geo+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension.
  // "/App.JS" lowers to ".js" and gets text/javascript, while "a.tar.gz" looks up ".gz" and gets
  // octet-stream.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string normalize_request_path(std::string_view raw) {
  auto cut = raw.find_first_of("?#");
  if (cut != std::string_view::npos) raw = raw.substr(0, cut);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A '%' needs two following characters that are both hex digits; "%zz" and a trailing "%4" are
    // copied literally. Example: "/a%20b?x=1" becomes "/a b".
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += raw[i];
  }
  // A path without a leading slash gets one, so "" becomes "/" and "x" becomes "/x".
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

const AssetTable& embedded_assets() {
  // Built once, from the generated table, on first call.
  static const AssetTable table(
      std::span<const AssetEntry>(generated::kAssets, generated::kAssetCount));
  return table;
}

}  // namespace qvpn::desktop
