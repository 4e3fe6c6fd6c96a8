#pragma once
// The colour profile and the EXIF block of PNG, JPEG and WEBP files: where
// they are found in a source, and how they are put into a file that the
// engine has just encoded. EXIF blocks here are bare TIFF structures (see
// exif.hpp); the "Exif\0\0" header exists only inside JPEG files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/raster/container_chunks.hpp"
#include "engine/raster/source_kind.hpp"
#include "platform/files.hpp"

namespace velmarind::engine::raster {

struct SourceMetadata {
  std::optional<Bytes> icc_profile;
  std::optional<Bytes> exif;

  friend bool operator==(const SourceMetadata&, const SourceMetadata&) = default;
};

// Png, Jpeg and Webp sources can yield a profile and an EXIF block, each
// independently; every other kind, and a file that cannot be taken apart,
// yields neither. The only error is Corrupt, for a source that is damaged
// where its metadata lies: a JPEG "ICC_PROFILE\0" segment with fewer than
// 14 bytes of contents, or a PNG iCCP chunk without a NUL after the name or
// without a method byte after the NUL.
std::expected<SourceMetadata, ConversionError> read_source_metadata(SourceKind kind,
                                                                    std::span<const std::uint8_t> file);

// What read_source_metadata gives a PNG, for a file that is not in memory:
// only the chunk headers and the two chunks themselves are read.
std::expected<SourceMetadata, ConversionError> read_png_metadata(const platform::File& file);

enum class MetadataFormat : std::uint8_t { Png, Jpeg, Webp };

// Puts the profile (PNG iCCP after IHDR; JPEG APP2 segments after APP0 and
// the Exif APP1; WEBP ICCP right after VP8X) and the EXIF block (PNG eXIf
// before IEND; JPEG APP1 right after APP0; WEBP EXIF last) into a file that
// the engine encoded, replacing any that were there. The error is the
// editor's text (the file cannot be taken apart, or a piece does not fit
// its container).
std::expected<Bytes, std::string> embed_metadata(MetadataFormat format, std::span<const std::uint8_t> file,
                                                 const std::optional<Bytes>& icc_profile,
                                                 const std::optional<Bytes>& exif);

// The chunks that carry a profile and an EXIF block in a PNG file, as
// embed_metadata places them: `leading` right after IHDR, `trailing` right
// before IEND. For encoders that write the file as they go.
struct PngMetadataChunks {
  std::vector<PngChunk> leading;
  std::vector<PngChunk> trailing;
};
std::expected<PngMetadataChunks, std::string> png_metadata_chunks(const std::optional<Bytes>& icc_profile,
                                                                  const std::optional<Bytes>& exif);

// Removes the chunk (or segment) at `index` and gives it back; those after
// it move up by one. An index past the end is an internal fault
// (std::out_of_range).
template <class Chunk>
Chunk take_metadata_segment(std::vector<Chunk>& chunks, std::size_t index) {
  if (index >= chunks.size()) throw std::out_of_range("take_metadata_segment: no chunk at that index");
  Chunk taken = std::move(chunks[index]);
  chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(index));
  return taken;
}

}  // namespace velmarind::engine::raster
