#pragma once
// The two sources that are not stored pixels: SVG documents, drawn at a size
// chosen from their own, and camera RAW files, developed (or replaced by
// their largest embedded JPEG preview).

#include <expected>
#include <filesystem>

#include "engine/conversion_error.hpp"
#include "engine/raster/decode_image.hpp"

namespace velmarind::engine::raster {

// RGBA8, straight alpha, with the raster note; Io when the file cannot be
// read, Corrupt when it does not parse or has no positive size.
std::expected<DecodedImage, ConversionError> rasterise_svg(const std::filesystem::path& path);

// RGB16 when keep16, else RGB8, with the development note; a development
// that does not know the file gives what use_raw_preview gives.
std::expected<DecodedImage, ConversionError> develop_raw(const std::filesystem::path& path, bool keep16);

// The largest embedded JPEG that decodes, with its own metadata (or an
// orientation recovered from the RAW file) and the preview note.
std::expected<DecodedImage, ConversionError> use_raw_preview(const std::filesystem::path& path);

}  // namespace velmarind::engine::raster
