#pragma once
// WEBP through libwebp: a still picture as RGB8 or RGBA8, an animation's
// first whole-canvas frame with ANIMATED_WEBP_NOTE.

#include <cstdint>
#include <expected>
#include <span>

#include "engine/conversion_error.hpp"
#include "engine/memory_budget.hpp"
#include "engine/raster/decode_image.hpp"

namespace velmarind::engine::raster {

// The pixels and the note; the profile and EXIF block come from the chunks.
// A picture (for an animation, the two canvases libwebp keeps) of more than
// max_alloc bytes fails with IMAGE_TOO_LARGE_TEXT before it is allocated.
std::expected<DecodedImage, ConversionError> decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                          MemoryAdmission* admission = nullptr);

}  // namespace velmarind::engine::raster
