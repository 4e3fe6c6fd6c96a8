#include "shell/data_folders.hpp"

#include <string>

namespace velmarind::shell {

WebKitWebsiteDataManager* make_data_manager(std::string_view identifier, bool private_mode) {
  if (private_mode) {
    return webkit_website_data_manager_new_ephemeral();
  }
  const std::string name(identifier);
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr);
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                           data_dir, "base-cache-directory", cache_dir, nullptr));
  g_free(data_dir);
  g_free(cache_dir);
  return manager;
}

}  // namespace velmarind::shell
