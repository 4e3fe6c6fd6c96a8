#pragma once
// TIFF through libtiff: the pixels from memory (8 and 16 bits and 32-bit
// float kept as they are, everything else libtiff can turn into RGBA at 8
// bits), and the colour profile and basic tags of the first directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/raster/image_error.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

// Pixels in stored order: the Orientation tag is left to the caller.
std::expected<DecodedPixels, ImageError> read_tiff(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                   MemoryAdmission* admission = nullptr);

// Limits of the metadata reader: one allocation, and one tag value.
inline constexpr std::int64_t TIFF_METADATA_DECODING_LIMIT = 268'435'456;
inline constexpr std::size_t TIFF_METADATA_VALUE_LIMIT = 1'048'576;

struct TiffMetadata {
  std::optional<std::vector<std::uint8_t>> icc_profile;
  std::optional<std::vector<std::uint8_t>> exif;

  friend bool operator==(const TiffMetadata&, const TiffMetadata&) = default;
};

// Tag 34675 as the profile; an EXIF block built from the basic ASCII tags
// and the Orientation tag. Any failure gives neither, silently.
TiffMetadata read_tiff_metadata(const std::filesystem::path& path);

}  // namespace velmarind::engine::raster
