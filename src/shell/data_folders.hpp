#pragma once
// Where the web view keeps the page's stored data and its cache.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmarind::shell {

// Below the user's data and cache folders (platform::data_home_folder and
// cache_home_folder), named by `identifier`, so the page's local storage
// survives a restart; in memory only for a private window, and when the user
// has no usable data or cache folder (never below the working folder).
WebKitWebsiteDataManager* make_data_manager(std::string_view identifier, bool private_mode);

// The web view's cache folder named by `identifier`: below the user's cache
// folder, else in a folder private to the user inside the temporary folder;
// none when neither can be had.
std::optional<std::filesystem::path> web_view_cache_folder(std::string_view identifier);

}  // namespace velmarind::shell
