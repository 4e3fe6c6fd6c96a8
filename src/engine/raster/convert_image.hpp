#pragma once
// Re-encoding one picture into a target format: decoding, fitting pixels and
// metadata to what the target can hold (with a note for every loss),
// encoding into the output file, and putting the colour profile and the
// EXIF block back.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/job.hpp"
#include "engine/memory_budget.hpp"
#include "engine/raster/decode_image.hpp"
#include "engine/raster/source_kind.hpp"
#include "engine/raster/working_image.hpp"
#include "platform/files.hpp"

namespace velmarind::engine {
struct TargetFormat;
}

namespace velmarind::engine::raster {

using engine::TargetFormat;

// What was written to the output file, and the notes on the way.
struct EncodedImage {
  std::uint64_t size = 0;
  std::vector<std::string> notes;
};

// The names the lossy-source note shows, indexed by SourceKind value; empty
// for the kinds that have none.
inline constexpr std::array<std::string_view, 13> SOURCE_KIND_NAMES = {"", "JPEG", "WEBP", "TIFF", "HEIC", "AVIF"};

inline constexpr char LOSSY_SOURCE_NOTE[] =
    "El original ({}) ya tenía pérdida: se conservan sus píxeles tal cual, pero el archivo pesará más.";
inline constexpr char PROFILE_NOT_RGB_NOTE[] =
    "El perfil de color no es RGB (p. ej. escala de grises): no se incluyó.";
inline constexpr char JPEG_EXIF_TOO_LARGE_NOTE[] = "Los metadatos EXIF no caben en un JPEG: no se incluyeron.";
inline constexpr char TIFF_EXIF_REDUCED_NOTE[] =
    "TIFF solo conserva los datos básicos de cámara (marca, modelo, fecha, autor); el resto del EXIF no cabe.";
inline constexpr char TIFF_TEXT_LEFT_OUT_NOTE[] =
    "TIFF no admite acentos ni caracteres especiales en los datos de cámara: se omitieron los textos que los tenían.";

// The largest EXIF block (without the "Exif\0\0" header) put into a JPEG.
inline constexpr std::size_t MAX_JPEG_EXIF = 65000;
// A shorter colour profile cannot even hold an ICC header: dropped silently.
inline constexpr std::size_t MIN_ICC_PROFILE_SIZE = 128;

// True when an RGBA8 or RGBA16 image has a pixel whose alpha is below the
// maximum; RGB layouts have none.
bool has_transparency(const WorkingImage& image);

// RGBA8 onto white as RGB8: each colour c under alpha a becomes
// (c × a + (255 − a) × 255 + 127) / 255. Any other layout is an internal
// fault (std::invalid_argument).
WorkingImage flatten_onto_white(WorkingImage image);

// Fits a decoded picture to the target, appending the notes of every loss
// to decoded.notes: for jpeg narrowed and flattened to RGB8, for webp
// narrowed to 8 bits; a profile that is too short or not RGB dropped, an
// EXIF block too long for a JPEG dropped, EXIF texts that a TIFF cannot
// hold noted. Targets other than the four leave pixels and EXIF as they are.
DecodedImage adapt_to_target(DecodedImage decoded, SourceKind kind, const TargetFormat& target, Preset preset);

// Encodes a picture that adapt_to_target has fitted, with its profile and
// EXIF block, into `out` (an empty file). PNG and TIFF are written as they
// are compressed; JPEG and WEBP once they are whole. Unsupported for a
// target other than png, jpeg, webp and tiff; a failing write gives Io.
std::expected<EncodedImage, ConversionError> encode_adapted(DecodedImage adapted, const TargetFormat& target,
                                                            Preset preset, const platform::File& out);

// decode_image (16-bit kept for png and tiff), adapt_to_target,
// encode_adapted into `out`, the decodes admitted against `memory` (waiting
// while it is used up) and helpers found and listed by `tools`. Internal
// faults below it are left to the job's guard; what a failure left in `out`
// is for the caller to throw away.
std::expected<EncodedImage, ConversionError> convert_image(const std::filesystem::path& source, SourceKind kind,
                                                           const TargetFormat& target, Preset preset,
                                                           const platform::File& out, MemoryBudget& memory,
                                                           const ToolSearch& tools);
// A picture on its own: no budget, helpers listed nowhere.
std::expected<EncodedImage, ConversionError> convert_image(const std::filesystem::path& source, SourceKind kind,
                                                           const TargetFormat& target, Preset preset,
                                                           const platform::File& out);

}  // namespace velmarind::engine::raster
