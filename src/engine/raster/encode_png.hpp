#pragma once
// PNG output through libpng, at the image's own depth, written to its file
// as it is compressed.

#include <cstdint>
#include <expected>

#include "engine/conversion_error.hpp"
#include "engine/job.hpp"
#include "engine/raster/metadata.hpp"
#include "engine/raster/working_image.hpp"
#include "platform/files.hpp"

namespace velmarind::engine::raster {

// RGB8/RGBA8/RGB16/RGBA16 as 8- or 16-bit colour types 2 and 6 (16-bit
// samples most significant byte first), row filters chosen per row, zlib's
// best level for the compact preset and its default otherwise; any side up
// to PNG's own 2^31 - 1. `chunks` go in where embed_metadata would put them,
// so the file is the one it would make of the bare PNG.
//
// The file is written to `out` from its current position, and the image
// is taken over: each row is given back to the system once it is in the
// compressor. Gives the file's length. A libpng failure goes through
// map_image_error; a write to `out` that fails gives Io with its error.
std::expected<std::uint64_t, ConversionError> encode_png(WorkingImage image, Preset preset,
                                                         const platform::File& out,
                                                         const PngMetadataChunks& chunks = {});

}  // namespace velmarind::engine::raster
