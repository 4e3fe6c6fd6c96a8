#pragma once
// BMP, ICO and TGA through small readers of our own: stb_image cannot tell
// a variant it does not handle from a damaged file, fills a file cut short
// with zeros, and has no ICO. All decode from memory.

#include <cstdint>
#include <expected>
#include <span>

#include "engine/raster/image_error.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

// Palette (1, 4, 8 bits), 16, 24 and 32 bits, plain or with bit fields.
// RLE, embedded JPEG/PNG, 2- and 64-bit and OS/2 2.x variants are
// Unsupported, OS/2 Huffman 1D and 24-bit run-length UnsupportedNoFallback;
// a header or pixel data that does not hold together is
// Decoding. RGBA8 when the file has an alpha mask, else RGB8.
std::expected<DecodedPixels, ImageError> read_bmp(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission = nullptr);

// The largest entry (then the deepest): a PNG entry through the PNG reader,
// a BMP entry as RGBA8 with its AND mask.
std::expected<DecodedPixels, ImageError> read_ico(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission = nullptr);

// Colour-mapped, true-colour (15, 16, 24, 32 bits) and gray (with alpha at
// 16 bits), plain or run-length; Gray8, GrayAlpha8, RGB8 or RGBA8 (32 bits).
// Pixel data shorter than the header claims is Decoding.
std::expected<DecodedPixels, ImageError> read_tga(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission = nullptr);

}  // namespace velmarind::engine::raster
