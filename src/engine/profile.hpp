// Profile preparation and the private directory that holds the session files.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "platform/result.hpp"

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

// "config-<sid>.ovpn" / "auth-<sid>.txt" inside the private directory.
std::filesystem::path profile_path_for(std::uint64_t sid);
std::filesystem::path auth_path_for(std::uint64_t sid);

asio::awaitable<Result<std::string>> prepare_config(EnginePtr e, std::string source,
                                                    std::uint64_t sid);
Result<std::string> write_auth_file(const std::string& username, const std::string& password,
                                    std::uint64_t sid);
std::string resolve_openvpn_binary(const Engine& e);

// True only for a regular file named config-<sid>.ovpn (or auth-<sid>.txt)
// directly inside the private directory, by canonical path.
bool is_owned_session_file(const std::filesystem::path& p, std::string_view prefix,
                           std::string_view suffix);
// Deletes p only when is_owned_session_file holds; the result is ignored by callers.
bool delete_owned_profile(const std::filesystem::path& p);
bool delete_owned_auth_file(const std::filesystem::path& p);

// Profile directives that make OpenVPN run programs or load code. Returns the
// offending directive, or "" when the profile is acceptable.
std::string find_forbidden_directive(std::string_view profile_text);

// Removes auth-*.txt left in the private directory by an earlier run.
void remove_stale_auth_files();

}  // namespace qvpn::engine
