#pragma once
// JPEG pixels through libjpeg-turbo, from memory: gray stays gray, YCbCr
// and RGB give RGB, CMYK and YCCK are turned into RGB.

#include <cstdint>
#include <expected>
#include <span>

#include "engine/raster/image_error.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

struct JpegSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The frame header's size, without decoding the pixels.
std::expected<JpegSize, ImageError> read_jpeg_size(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc);

std::expected<DecodedPixels, ImageError> read_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                   MemoryAdmission* admission = nullptr);

}  // namespace velmarind::engine::raster
