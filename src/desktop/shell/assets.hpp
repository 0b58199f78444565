// The web UI's files, compressed with Brotli at build time and compiled into
// the program. Nothing is read from disk at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qvpn::desktop {

struct AssetEntry {
  const char* path;  // always begins with "/"
  const unsigned char* data;
  std::size_t size;      // compressed
  std::size_t raw_size;  // after decompression
};

struct ServedAsset {
  std::string path;  // the table entry that answered
  std::string mime;
  std::string bytes;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  std::size_t size() const { return entries_.size(); }
  std::span<const AssetEntry> entries() const { return entries_; }

  // The entry for exactly this path, or null.
  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes of one path, or nothing when it has no entry.
  std::optional<std::string> get(std::string_view path) const;

  // Answers a request path with the fallback order: the path, the path with
  // ".html", the path with "/index.html", and at last "/index.html".
  // Nothing only when the table has no "/index.html" either.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

 private:
  std::span<const AssetEntry> entries_;
};

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                      std::size_t expected_size);

// The MIME type by file extension (case-insensitive); module scripts need a
// JavaScript type, unknown files are application/octet-stream.
std::string_view mime_type_for(std::string_view path);

// Percent-decodes a URI path and removes any query or fragment. An empty path is "/".
std::string normalize_request_path(std::string_view raw);

// The table compiled into this program.
const AssetTable& embedded_assets();

}  // namespace qvpn::desktop
