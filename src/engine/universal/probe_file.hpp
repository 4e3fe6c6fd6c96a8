#pragma once
// ffprobe's description of a file, as a generic JSON value, and what its
// container name says about the file.

#include <array>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/conversion_error.hpp"
#include "engine/tools.hpp"

namespace velmarind::engine::universal {

// Followed by the path. No pattern: the image-sequence reader would take a
// name like "x%d.ppm" as x1.ppm, x2.ppm and so on.
inline constexpr std::array<std::string_view, 11> PROBE_FILE_ARGUMENTS = {
    "-v", "error", "-protocol_whitelist", "file,pipe", "-pattern_type", "none", "-print_format", "json",
    "-show_format", "-show_streams", "-i"};

// Pieces of ffprobe's format_name that refuse a file whatever its streams:
// containers that read other files (playlists, concat lists, manifests) or
// that stand for no file of their own.
inline constexpr std::array<std::string_view, 15> REJECTED_DEMUXERS = {
    "tty", "bin", "xbin", "adf", "idf", "hls", "applehttp", "concat", "dash", "imf", "sdp", "rtsp",
    "ffmetadata", "lavfi", "data",
};

// format_name cut at every comma, empty pieces included.
std::vector<std::string_view> format_name_pieces(std::string_view format_name);

// Whether any piece of format_name is one of REJECTED_DEMUXERS.
bool refuses_container(std::string_view format_name);

// Whether the image-sequence reader reads the file, which then needs
// SINGLE_FILE_ARGUMENTS before ffmpeg's "-i".
bool read_as_image_sequence(std::string_view format_name);
inline constexpr std::array<std::string_view, 2> SINGLE_FILE_ARGUMENTS = {"-pattern_type", "none"};

// The document's format.format_name, empty when it is absent or no text.
std::string_view probe_format_name(const nlohmann::json& document);

// The whole JSON document ffprobe writes for the path (with "streams" and
// "format" when ffprobe succeeds). ffprobe's failures are classified with
// the source-protection switch on; output that is not exactly one JSON
// document gives Corrupt.
std::expected<nlohmann::json, ConversionError> probe_file(const std::filesystem::path& path);
std::expected<nlohmann::json, ConversionError> probe_file(const ToolSearch& search, const std::filesystem::path& path);

}  // namespace velmarind::engine::universal
