#pragma once
// TIFF output through libtiff, written to its file strip by strip: one
// little-endian image directory with Deflate strips, the colour profile and
// the basic camera texts of the EXIF block as tags, and nothing else.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/raster/exif.hpp"
#include "engine/raster/working_image.hpp"
#include "platform/files.hpp"

namespace velmarind::engine::raster {

// The basic texts of an EXIF block (keep_basic_exif_entries) that TIFF's
// ASCII tags can hold: 7-bit characters without NUL. The others are left
// out, and left_out says so; an unreadable block gives none.
struct TiffTexts {
  std::vector<BasicExifPair> kept;
  bool left_out = false;
};
TiffTexts tiff_texts(const std::optional<std::vector<std::uint8_t>>& exif);

// Any layout, at its own depth; alpha is declared as unassociated. The EXIF
// block contributes only its tiff_texts. The file is written to `out`, which
// must be empty, and the image is taken over: each strip's rows are given
// back to the system once the strip is written. Gives the file's length. A
// write to `out` that fails gives Io with its error; every other failure,
// the writer's own included, gives Failed "TIFF: {}".
std::expected<std::uint64_t, ConversionError> encode_tiff(WorkingImage image,
                                                          const std::optional<std::vector<std::uint8_t>>& icc_profile,
                                                          const std::optional<std::vector<std::uint8_t>>& exif,
                                                          const platform::File& out);

}  // namespace velmarind::engine::raster
