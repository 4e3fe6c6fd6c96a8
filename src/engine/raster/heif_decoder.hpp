#pragma once
// HEIF, HEIC and AVIF through libheif: the primary image at 8 or 16 bits
// (deeper samples scaled to the full 16-bit range), its raw colour profile
// and its first usable Exif block. libheif applies the file's own rotation,
// mirroring and cropping while decoding.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/memory_budget.hpp"
#include "engine/raster/decode_image.hpp"

namespace velmarind::engine::raster {

// The file's bytes stay alive for the call; no notes.
std::expected<DecodedImage, ConversionError> decode_heif(std::span<const std::uint8_t> bytes,
                                                          MemoryAdmission* admission = nullptr);

// An 8-bit picture without alpha as libheif decodes it into 4:2:0 planes
// whose values read as JPEG's (full range, BT.601), for a JPEG encoder to
// take as they are, with what decode_heif gives beside the pixels.
struct HeifPlanes {
  YCbCrPlanes planes;
  std::optional<std::vector<std::uint8_t>> icc_profile;
  std::optional<std::vector<std::uint8_t>> exif;
};

// None for any other picture (deeper, with alpha, with another colour
// description): that one is for decode_heif. Errors are decode_heif's.
std::expected<std::optional<HeifPlanes>, ConversionError> decode_heif_planes(std::span<const std::uint8_t> bytes,
                                                                             MemoryAdmission* admission = nullptr);

// (min(v, 2^depth − 1) × 65535 + ⌊m / 2⌋) / m for a sample of `depth` bits.
std::uint16_t scale_heif_sample(std::uint16_t value, unsigned depth);

}  // namespace velmarind::engine::raster
