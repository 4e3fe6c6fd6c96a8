#pragma once
// HEIF, HEIC and AVIF through libheif: the primary image at 8 or 16 bits
// (deeper samples scaled to the full 16-bit range), its raw colour profile
// and its first usable Exif block. libheif applies the file's own rotation,
// mirroring and cropping while decoding.

#include <cstdint>
#include <expected>
#include <span>

#include "engine/conversion_error.hpp"
#include "engine/raster/decode_image.hpp"

namespace velmarind::engine::raster {

// The file's bytes stay alive for the call; no notes.
std::expected<DecodedImage, ConversionError> decode_heif(std::span<const std::uint8_t> bytes);

// (min(v, 2^depth − 1) × 65535 + ⌊m / 2⌋) / m for a sample of `depth` bits.
std::uint16_t scale_heif_sample(std::uint16_t value, unsigned depth);

}  // namespace velmarind::engine::raster
