// The key-value store add-on's file layer: one JSON file per store inside the
// application's data directory.
//
// On-disk format: the whole file is one JSON object, written with two-space
// indentation and a final line feed. Each member is one key of the store and
// its value is the key's JSON value, kept with its JSON type (text, number,
// boolean, null, array, object). Members are written in the order the keys
// were first set. Nothing else is stored: no header, no version, no checksum.
// Example:
//   {
//     "auto_connect": true,
//     "device_name": "laptop"
//   }
//
// The file is replaced atomically (temporary file in the same directory,
// fsync, rename, fsync of the directory) with mode 0600; the directories that
// hold it are 0700. Every method blocks on file I/O only when it reads or
// writes the file (load, reload, save, and every change with auto-save on);
// call those from a worker thread. One KvStore is not safe for concurrent use;
// the caller serialises calls on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocks/env.hpp"
#include "platform/result.hpp"

namespace qvpn::addons {

// The file the web UI keeps its settings in.
inline constexpr std::string_view kUiStoreFile = ".quelmar-vpn.dat";

// $XDG_DATA_HOME (when set to an absolute path) or HOME/.local/share, then the
// folder named by the application identifier. Only computes the path;
// creates nothing.
Result<std::string> app_data_dir(const Env& env, std::string_view identifier);

// Checks a store path given by the page: relative, not empty, no "." or ".."
// component, no NUL, no empty component. The result is the path's components.
Result<std::vector<std::string>> split_store_path(std::string_view page_path);

struct KvStoreOptions {
  // Each change saves the file at once. Off by default: the page saves itself.
  bool auto_save = false;
  // The values of a store that has no file yet, and what reset returns to.
  nlohmann::json defaults = nlohmann::json::object();
};

class KvStore {
 public:
  // Opens the store `page_path` inside `data_dir`, creating the directories it
  // needs (0700). A missing file is an empty store (or the defaults); a file
  // that is not a JSON object fails with a clear error and is left untouched.
  // Symbolic links inside the data directory are never followed, so the file
  // cannot be made to live outside it.
  static Result<KvStore> load(const std::string& data_dir, std::string_view page_path, KvStoreOptions options = {});

  // The file's full path (for messages).
  const std::string& path() const { return path_; }

  std::optional<nlohmann::json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  Status set(std::string_view key, nlohmann::json value);
  // Removes a key; the value is whether it was there ("delete" of the page).
  Result<bool> remove(std::string_view key);
  // Removes every key.
  Status clear();
  // Back to the defaults given at load.
  Status reset();

  std::vector<std::string> keys() const;
  std::vector<nlohmann::json> values() const;
  std::vector<std::pair<std::string, nlohmann::json>> entries() const;
  std::size_t length() const;

  // Replaces the memory copy with the file's content; on failure (a corrupt
  // file) the memory copy stays as it was.
  Status reload();
  // Writes the memory copy to the file atomically.
  Status save() const;

 private:
  KvStore(std::string data_dir, std::vector<std::string> parts, std::string path, KvStoreOptions options)
      : data_dir_(std::move(data_dir)), parts_(std::move(parts)), path_(std::move(path)), options_(std::move(options)) {}
  Status changed();

  std::string data_dir_;
  std::vector<std::string> parts_;
  std::string path_;
  KvStoreOptions options_;
  nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
};

}  // namespace qvpn::addons
