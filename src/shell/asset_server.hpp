#pragma once
// Answers the web view's requests for the page's files from the built-in
// asset table: path resolution with its fall-backs to the entry document,
// Brotli decompression and the content type.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.hpp"

namespace velmarind::shell {

struct ServedAsset {
  std::string_view key;
  std::string_view content_type;
  std::vector<std::uint8_t> bytes;
};

enum class AssetFailure { NotFound, Undecodable };

struct AssetError {
  AssetFailure failure;
  std::string message;
};

// Percent escapes decoded; an escape that is not two hex digits stays as it stands.
std::string percent_decode(std::string_view text);

// The entry for a request path (without query or fragment): one trailing "/"
// removed, escapes decoded, "" read as "index.html"; then the path itself,
// with ".html", with "/index.html", and finally "index.html".
const config::AssetEntry* resolve_asset(const config::AssetTable& table, std::string_view request_path);

std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(std::span<const std::uint8_t> stored);

// HTML, script and style sheet by extension; fonts and pictures by their
// content signature, then by extension; anything else as plain bytes.
std::string_view content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

std::expected<ServedAsset, AssetError> serve_asset(const config::AssetTable& table,
                                                   std::string_view request_path);

}  // namespace velmarind::shell
