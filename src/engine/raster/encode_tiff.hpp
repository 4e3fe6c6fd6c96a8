#pragma once
// TIFF output through libtiff, written in memory: one little-endian image
// directory with Deflate strips, the colour profile and the basic camera
// texts of the EXIF block as tags, and nothing else.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/raster/exif.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

// The basic texts of an EXIF block (keep_basic_exif_entries) that TIFF's
// ASCII tags can hold: 7-bit characters without NUL. The others are left
// out, and left_out says so; an unreadable block gives none.
struct TiffTexts {
  std::vector<BasicExifPair> kept;
  bool left_out = false;
};
TiffTexts tiff_texts(const std::optional<std::vector<std::uint8_t>>& exif);

// Any layout, at its own depth; alpha is declared as unassociated. The EXIF
// block contributes only its tiff_texts. Every failure, the writer's own
// included, gives Failed "TIFF: {}".
std::expected<std::vector<std::uint8_t>, ConversionError> encode_tiff(
    const WorkingImage& image, const std::optional<std::vector<std::uint8_t>>& icc_profile,
    const std::optional<std::vector<std::uint8_t>>& exif);

}  // namespace velmarind::engine::raster
