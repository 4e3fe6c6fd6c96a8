#pragma once
// Camera RAW files: developed by LibRaw at its default settings, or, for a
// file LibRaw does not know, replaced by the largest JPEG preview that the
// camera embedded in it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "engine/conversion_error.hpp"
#include "engine/memory_budget.hpp"
#include "engine/raster/decode_image.hpp"

namespace velmarind::engine::raster {

// The allocation limit of the JPEG reader for previews; no size limit.
inline constexpr std::uint64_t PREVIEW_DECODE_LIMIT = 536'870'912;

inline constexpr char RAW_DEVELOPED_NOTE[] =
    "RAW revelado con ajustes básicos; no se transfirieron los metadatos de la cámara.";
inline constexpr char RAW_PREVIEW_NOTE[] =
    "No se pudo revelar este RAW: se usó la foto JPEG que trae adentro ({}×{} px).";

struct PreviewCandidate {
  std::uint64_t pixels = 0;  // width × height of its frame header
  std::uint64_t offset = 0;  // of its first byte (FF D8 FF) in the file

  friend bool operator==(const PreviewCandidate&, const PreviewCandidate&) = default;
};

// Unsupported when the text names a camera, an unsupported file or one that
// the development does not know how to decode (compared lower-cased);
// Corrupt otherwise.
ConversionError classify_raw_error(std::string_view text);

// The JPEG starting at `offset` (within the bytes), by its headers alone
// under PREVIEW_DECODE_LIMIT; none when they do not read.
std::optional<PreviewCandidate> probe_embedded_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t offset);

// RGB16 when keep16, else RGB8, with RAW_DEVELOPED_NOTE and no metadata. A
// development error that classify_raw_error calls Unsupported (also a file
// that cannot be opened) gives what use_raw_preview gives; any other is
// Corrupt.
std::expected<DecodedImage, ConversionError> develop_raw(const std::filesystem::path& path, bool keep16,
                                                        MemoryAdmission* admission = nullptr);

// The largest embedded JPEG that decodes (the later one between equal pixel
// counts), with its own profile and EXIF block or, lacking EXIF, the
// orientation of the RAW file's TIFF header or "CMT1" box, and
// RAW_PREVIEW_NOTE with its size as decoded. Unsupported when the file
// cannot be read or no candidate decodes; Corrupt when the preview that
// decoded has a damaged colour profile segment.
std::expected<DecodedImage, ConversionError> use_raw_preview(const std::filesystem::path& path,
                                                            MemoryAdmission* admission = nullptr);

}  // namespace velmarind::engine::raster
