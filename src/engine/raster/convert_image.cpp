#include "engine/raster/convert_image.hpp"

namespace velmarind::engine::raster {

// Placeholder until the decoders and encoders land.
std::expected<EncodedImage, ConversionError> convert_image(const std::filesystem::path&, SourceKind,
                                                           std::string_view, Preset) {
  return std::unexpected(ConversionError::unsupported());
}

}  // namespace velmarind::engine::raster
