#pragma once
// ffprobe's description of a file, as a generic JSON value.

#include <array>
#include <expected>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/conversion_error.hpp"
#include "engine/tools.hpp"

namespace velmarind::engine::universal {

// Followed by the path.
inline constexpr std::array<std::string_view, 9> PROBE_FILE_ARGUMENTS = {
    "-v", "error", "-protocol_whitelist", "file,pipe", "-print_format", "json", "-show_format", "-show_streams", "-i"};

// The whole JSON document ffprobe writes for the path (with "streams" and
// "format" when ffprobe succeeds). ffprobe's failures are classified with
// the source-protection switch on; output that is not exactly one JSON
// document gives Corrupt.
std::expected<nlohmann::json, ConversionError> probe_file(const std::filesystem::path& path);
std::expected<nlohmann::json, ConversionError> probe_file(const ToolSearch& search, const std::filesystem::path& path);

}  // namespace velmarind::engine::universal
