#pragma once
// What kind of picture a file is, judged by its first bytes (camera RAW,
// SVG and TGA by their extension).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/files.hpp"

namespace velmarind::engine::raster {

enum class SourceKind : std::uint8_t {
  Png = 0, Jpeg = 1, Webp = 2, Tiff = 3, Heif = 4, Avif = 5, Gif = 6, Bmp = 7, Ico = 8,
  Tga = 9, Svg = 10, CameraRaw = 11, Unknown = 12,
};

inline constexpr std::array<std::string_view, 27> RAW_EXTENSIONS = {
    "cr2", "crw", "nef", "nrw", "arw", "srf", "sr2", "dng", "raf", "orf", "rw2", "pef", "srw", "mrw",
    "erf", "kdc", "dcr", "mef", "mos", "iiq", "3fr", "ari", "cr3", "x3f", "rwl", "fff", "gpr",
};

bool is_raw_extension(std::string_view lower_extension);
bool is_heif_brand(std::span<const std::uint8_t, 4> brand);

// Never gives Unknown: nothing recognised, or a file that cannot be read,
// gives none.
std::optional<SourceKind> detect_source_kind(const std::filesystem::path& path, std::string_view extension);
// The same for a file already open: its first bytes are read in place, the
// descriptor's position left as it was.
std::optional<SourceKind> detect_source_kind(const platform::File& file, std::string_view extension);

}  // namespace velmarind::engine::raster
