#pragma once
// PNG output through libpng, at the image's own depth.

#include <cstdint>
#include <expected>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/job.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

// RGB8/RGBA8/RGB16/RGBA16 as 8- or 16-bit colour types 2 and 6 (16-bit
// samples most significant byte first), row filters chosen per row, zlib's
// best level for the compact preset and its default otherwise; any side up
// to PNG's own 2^31 - 1. A libpng failure goes through map_image_error.
std::expected<std::vector<std::uint8_t>, ConversionError> encode_png(const WorkingImage& image, Preset preset);

}  // namespace velmarind::engine::raster
