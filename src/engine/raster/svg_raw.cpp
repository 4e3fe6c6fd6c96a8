#include "engine/raster/svg_raw.hpp"

namespace velmarind::engine::raster {

// Placeholders until the SVG rasteriser and the RAW development land.
std::expected<DecodedImage, ConversionError> rasterise_svg(const std::filesystem::path&) {
  return std::unexpected(ConversionError::unsupported());
}

std::expected<DecodedImage, ConversionError> develop_raw(const std::filesystem::path& path, bool) {
  return use_raw_preview(path);
}

std::expected<DecodedImage, ConversionError> use_raw_preview(const std::filesystem::path&) {
  return std::unexpected(ConversionError::unsupported());
}

}  // namespace velmarind::engine::raster
