// Profile preparation and the private directory that holds the session files.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace qvpn::engine {

inline constexpr std::string_view kPrivateDirName = "quelmar-vpn-desktop";

bool looks_like_url(std::string_view s);

// TMPDIR when set, otherwise /tmp; joined with "quelmar-vpn-desktop".
std::filesystem::path private_dir_path();

// Makes sure the private directory exists, is a real directory owned by us and
// has mode 0700.
Status ensure_temp_dir();

// A subdirectory of the private directory for files that other programs of the
// same user read (the tray's icon pictures): made with the private directory's
// checks (a real directory, not a link, owned by us, mode 0700).
Status ensure_private_subdir(std::string_view subdir);
// Writes bytes to the file `file` of that subdirectory: created 0600 without
// following links, then renamed into place.
Status write_private_subdir_file(std::string_view subdir, std::string_view file,
                                 std::string_view bytes);

// A session file this instance wrote: its path, and the descriptor that holds
// the file's lock for as long as the file is in use.
struct SessionFile {
  std::string path;
  UniqueFd lock;
};

// A downloaded profile is "config-<sid>.ovpn", the credentials file
// "auth-<sid>.txt"; when a file of that name exists already (another instance
// of the program, a profile kept from an earlier run), the next free number
// names the new one instead: an existing file is never replaced.
asio::awaitable<Result<std::string>> prepare_config(EnginePtr e, std::string source,
                                                    std::uint64_t sid);
// prepare_config under a new session id, the result kept as the profile a
// later kill-switch enable falls back to, with `source` as where it came from.
asio::awaitable<Result<std::string>> prepare_and_cache_config(EnginePtr e, std::string source);
Result<SessionFile> write_auth_file(const std::string& username, const std::string& password,
                                    std::uint64_t sid);
std::string resolve_openvpn_binary(const Engine& e);

// Whether a file name is "<prefix><digits><suffix>" (auth-7.txt).
bool session_file_name_matches(std::string_view name, std::string_view prefix,
                               std::string_view suffix);
// True only for a regular file named config-<sid>.ovpn (or auth-<sid>.txt)
// directly inside the private directory, by canonical path.
bool is_owned_session_file(const std::filesystem::path& p, std::string_view prefix,
                           std::string_view suffix);
// Deletes p only when is_owned_session_file holds; the result is ignored by callers.
bool delete_owned_profile(const std::filesystem::path& p);
bool delete_owned_auth_file(const std::filesystem::path& p);

// Removes the auth-*.txt files in the private directory, and the temporary
// files of their writing, that no running instance holds (left by a crashed
// run).
void remove_stale_auth_files();

}  // namespace qvpn::engine
