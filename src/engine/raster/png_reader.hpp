#pragma once
// PNG pixels through libpng, from memory or from an open file: palettes and
// transparency keys become alpha, low gray depths become 8 bits, 16-bit
// samples stay 16-bit.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "platform/files.hpp"

#include "engine/raster/image_error.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

// `admission`, when given, is the job's: the picture's size is admitted
// there before it is allocated.
std::expected<DecodedPixels, ImageError> read_png(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission = nullptr);

// The same, read from the start of `file` in pieces as libpng asks for them,
// so that the file is never held whole. A read that fails ends the decode
// with an Io error, and `read_error` holds the system's error.
std::expected<DecodedPixels, ImageError> read_png(const platform::File& file, std::uint64_t max_alloc,
                                                  std::optional<platform::SystemError>& read_error,
                                                  MemoryAdmission* admission = nullptr);

}  // namespace velmarind::engine::raster
