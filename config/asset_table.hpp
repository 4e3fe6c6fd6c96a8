#pragma once
// The page's files, built into the executable: each entry is one file of the
// page's build output, Brotli-compressed by the build's generator.

#include <cstdint>
#include <span>
#include <string_view>

namespace velmarind::config {

struct AssetEntry {
  std::string_view key;                       // "/" + path inside the build output
  std::span<const std::uint8_t> compressed;   // one Brotli stream
};

struct AssetTable {
  std::span<const AssetEntry> entries;        // sorted by key
  // "'sha256-<Base64>'" of the page script, for a content-security policy;
  // the program configures none, so nothing reads it when serving.
  std::string_view page_script_hash;
};

// The entry whose key is exactly `key`, or null.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// Defined by the generated sources of the executable.
extern const AssetTable ASSET_TABLE;
extern const std::span<const std::uint8_t> APP_ICON_PNG;
// The script the shell injects before the page's own (src/shell/bridge.js).
extern const std::span<const std::uint8_t> BRIDGE_SCRIPT_JS;

}  // namespace velmarind::config
