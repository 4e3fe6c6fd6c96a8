#pragma once
// The first frame of a GIF through giflib, from memory, as RGBA8 on a
// transparent canvas of the logical screen's size.

#include <cstdint>
#include <expected>
#include <span>

#include "engine/raster/image_error.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

std::expected<DecodedPixels, ImageError> read_gif(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission = nullptr);

}  // namespace velmarind::engine::raster
