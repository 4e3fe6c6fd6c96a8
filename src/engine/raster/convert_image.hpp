#pragma once
// Re-encoding one picture into a target format, in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/job.hpp"
#include "engine/raster/source_kind.hpp"

namespace velmarind::engine::raster {

struct EncodedImage {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> notes;
};

std::expected<EncodedImage, ConversionError> convert_image(const std::filesystem::path& source, SourceKind kind,
                                                           std::string_view target_format, Preset preset);

}  // namespace velmarind::engine::raster
