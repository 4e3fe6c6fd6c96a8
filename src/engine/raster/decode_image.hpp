#pragma once
// Turning one image source file into upright pixels with its colour profile,
// its EXIF block and the notes of the decoding.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/memory_budget.hpp"
#include "engine/raster/source_kind.hpp"
#include "engine/raster/working_image.hpp"
#include "engine/tools.hpp"
#include "platform/system_error.hpp"

namespace velmarind::engine::raster {

struct DecodedImage {
  WorkingImage image;
  std::optional<std::vector<std::uint8_t>> icc_profile;  // exactly as found in the source
  std::optional<std::vector<std::uint8_t>> exif;         // bare TIFF structure ("II"/"MM"), no "Exif\0\0"
  std::vector<std::string> notes;                        // in the order they arose

  friend bool operator==(const DecodedImage&, const DecodedImage&) = default;
};

// The allocation limit of the image readers; width and height are not limited.
inline constexpr std::uint64_t IMAGE_DECODE_LIMIT = 4'294'967'296;
inline constexpr int HEIF_EXIF_BLOCKS_MAX = 8;
inline constexpr char ANIMATED_WEBP_NOTE[] = "WEBP animado: se tomó el primer cuadro.";

// Decodes by the kind (Unknown: through ffmpeg), falls back to ffmpeg when a
// reader does not handle the variant, and ends with orient_decoded_image.
// keep16 only decides the depth of a camera RAW development; every other
// branch keeps the source's depth. `tools` is where ffprobe and ffmpeg are
// looked for, `admission` (when given) the job's, where every decode admits
// its size before allocating it.
std::expected<DecodedImage, ConversionError> decode_image(const std::filesystem::path& path, SourceKind kind,
                                                          bool keep16);
std::expected<DecodedImage, ConversionError> decode_image(const ToolSearch& tools, const std::filesystem::path& path,
                                                          SourceKind kind, bool keep16,
                                                          MemoryAdmission* admission = nullptr);

// The whole file, for a decoder that works on its bytes: they are admitted
// as the job's (when an admission is given) before they are read, as what a
// decode holds beside the pictures it makes, waiting while the budget is
// used up.
std::expected<std::vector<std::uint8_t>, platform::SystemError> read_source_bytes(const std::filesystem::path& path,
                                                                                 MemoryAdmission* admission);

// Turns the pixels upright by the EXIF orientation (never for Heif and Avif,
// which libheif already turned), then sets the block's first Orientation
// SHORT to 1 in place. No EXIF block: nothing is done.
void orient_decoded_image(DecodedImage& decoded, SourceKind kind);

}  // namespace velmarind::engine::raster
