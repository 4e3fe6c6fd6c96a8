#pragma once
// Errors of the image readers and writers, by category, and how a job
// reports them. Every glue file translates its library's status into an
// ImageError exactly once; map_image_error turns it into the job's error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "engine/conversion_error.hpp"
#include "engine/memory_budget.hpp"

namespace velmarind::engine::raster {

enum class ImageErrorCategory : std::uint8_t {
  Decoding,     // malformed data while decoding
  Io,           // the bytes could not be read (truncated input, a read callback failing)
  Limits,       // the allocation limit or a size limit was exceeded
  Unsupported,  // a format or feature the reader does not handle (ffmpeg may)
  UnsupportedNoFallback,  // one that ffmpeg would misread into noise: never handed on
  Encoding,     // an encoder failed
  Parameter,    // an invalid parameter, such as wrong buffer dimensions
};

struct ImageError {
  ImageErrorCategory category = ImageErrorCategory::Decoding;
  std::string text;  // the library's own words: the page's text for Encoding and Parameter, else the log's reason

  friend bool operator==(const ImageError&, const ImageError&) = default;
};

inline constexpr char IMAGE_TOO_LARGE_TEXT[] = "la imagen es demasiado grande";

// The job's error, with the library's words as its reason.
ConversionError map_image_error(const ImageError& error);

// The byte size of a width × height × channels × bytes_per_sample buffer, or
// Limits when it overflows or exceeds max_bytes. Every glue file (libpng,
// libjpeg, libwebp and its animation canvases, giflib, libtiff, libheif,
// librsvg, LibRaw, ffmpeg's frames) calls it on the size its file claims
// before anything of that size is allocated, by us or by the library, with
// the job's admission that its decoder was handed; a size that passes is
// also admitted there (admit_decoded_size_blocking), which may wait. No
// admission: nothing is counted (a probe, a test).
std::expected<std::size_t, ImageError> checked_buffer_size(std::uint64_t width, std::uint64_t height,
                                                           std::uint64_t channels, std::uint64_t bytes_per_sample,
                                                           std::uint64_t max_bytes, MemoryAdmission* admission = nullptr);

}  // namespace velmarind::engine::raster
