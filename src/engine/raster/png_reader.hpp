#pragma once
// PNG pixels through libpng, from memory: palettes and transparency keys
// become alpha, low gray depths become 8 bits, 16-bit samples stay 16-bit.

#include <cstdint>
#include <expected>
#include <span>

#include "engine/raster/image_error.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

// `admission`, when given, is the job's: the picture's size is admitted
// there before it is allocated.
std::expected<DecodedPixels, ImageError> read_png(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission = nullptr);

}  // namespace velmarind::engine::raster
