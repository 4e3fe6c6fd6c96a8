/*
 * Chooses where WebKit keeps the page's data. make_data_manager needs both the data and the cache
 * folder and turns to an ephemeral manager when either is missing; web_view_cache_folder needs the
 * cache folder alone. When both user folders exist and the window is not private, the two
 * functions name the same cache path.
 */
#include "shell/data_folders.hpp"

#include <string>

#include "platform/files.hpp"
#include "platform/system_info.hpp"

namespace velmarind::shell {

WebKitWebsiteDataManager* make_data_manager(std::string_view identifier, bool private_mode) {
  if (private_mode) {
    return webkit_website_data_manager_new_ephemeral();
  }
  const auto data_home = platform::data_home_folder();
  const auto cache_home = platform::cache_home_folder();
  if (!data_home || !cache_home) return webkit_website_data_manager_new_ephemeral();
  const std::filesystem::path data_dir = *data_home / identifier;
  const std::filesystem::path cache_dir = *cache_home / identifier;
  return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                  data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
                                                  nullptr));
}

std::optional<std::filesystem::path> web_view_cache_folder(std::string_view identifier) {
  if (auto cache_home = platform::cache_home_folder()) return *cache_home / identifier;
  std::filesystem::path private_folder = platform::temp_folder() / identifier;
  // The temporary folder is shared between users, so this one is used only if open_private_folder
  // succeeds.
  if (!platform::open_private_folder(private_folder)) return std::nullopt;
  return private_folder;
}

}  // namespace velmarind::shell
