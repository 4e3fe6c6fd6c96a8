#pragma once
// Where the web view keeps the page's stored data and its cache.

#include <webkit2/webkit2.h>

#include <string_view>

namespace velmarind::shell {

// Below the user's data and cache folders, named by `identifier`, so the
// page's local storage survives a restart; in memory only for a private window.
WebKitWebsiteDataManager* make_data_manager(std::string_view identifier, bool private_mode);

}  // namespace velmarind::shell
