// The file-system add-on, read-only and confined to the application's own
// folders: its data, configuration, cache and log folders (each named by the
// identifier). A path from the page is either absolute and inside one of
// them, or relative to the one named by options.baseDir; ".." is refused and
// a symbolic link that leads outside is refused too.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocks/env.hpp"
#include "desktop/addons/addons.hpp"
#include "desktop/shell/resources.hpp"
#include "platform/result.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::desktop {

// Base folder name (as the page names it) -> absolute folder.
using AppFolders = std::map<std::string, std::string, std::less<>>;

// AppData, AppLocalData, AppConfig, AppCache, AppLog from XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME (each falling back below HOME).
AppFolders app_folders(const addons::Env& env, const char* xdg_config_home, const char* xdg_cache_home,
                       std::string_view identifier);

// The confined, resolved path for a page's path; `must_exist` false allows a
// missing last component (for exists). os_errno, when given, receives the
// system's error number when the path could not be resolved.
Result<std::string> confine_path(const AppFolders& folders, const std::string& path,
                                 const std::string& base_dir, bool must_exist, int* os_errno = nullptr);

// The largest file the page may read in one call.
inline constexpr std::size_t kFsReadLimit = 16u * 1024u * 1024u;

// One operation, blocking; run on a worker thread. `op` is the part after "fs.".
// "read_text_file_lines" opens a line reader in `resources` and answers its
// id; each "read_text_file_lines_next" {rid} answers the reader's next line
// (without its line break) and, at the end of the file, null, closing the
// reader.
// window: the label of the calling page's window, which owns what it opens.
Result<nlohmann::ordered_json> fs_operation(const AppFolders& folders, ResourceTable& resources,
                                            std::string_view op, const nlohmann::json& args,
                                            const std::string& window = {});

class FsAddon final : public Addon {
 public:
  // resources: the program's table, where "resources.close" finds the line
  // readers. folders empty: computed from the process environment at each call.
  FsAddon(Runtime* runtime, ResourceTable& resources, AppFolders folders = {})
      : runtime_(runtime), resources_(&resources), folders_(std::move(folders)) {}
  std::string_view family() const override { return "fs"; }
  bool handle(std::string_view op, CommandCall& call) override;
  // The application identifier, which names the application's folders.
  void start(Shell& shell) override { identifier_ = shell.context().identifier; }

 private:
  Runtime* runtime_;
  ResourceTable* resources_;
  AppFolders folders_;
  std::string identifier_;
};

}  // namespace qvpn::desktop
