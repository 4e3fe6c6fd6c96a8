/*
 * Translates image errors into the job's errors and guards buffer sizes. A size refused by
 * checked_buffer_size carries the Limits category, which map_image_error turns into the fixed
 * too-large text, keeping the original words as the reason.
 */
#include "engine/raster/image_error.hpp"

#include <limits>

#include "engine/memory_budget.hpp"

namespace velmarind::engine::raster {

namespace {

ConversionError by_category(const ImageError& error) {
  switch (error.category) {
    case ImageErrorCategory::Decoding:
    case ImageErrorCategory::Io:
      return ConversionError::corrupt();
    case ImageErrorCategory::Limits:
      return ConversionError::failed(IMAGE_TOO_LARGE_TEXT);
    case ImageErrorCategory::Unsupported:
    case ImageErrorCategory::UnsupportedNoFallback:
      return ConversionError::unsupported();
    case ImageErrorCategory::Encoding:
    case ImageErrorCategory::Parameter:
      return ConversionError::failed(error.text);
  }
  // Reached only by a value outside the enumeration, which is then reported as damage.
  return ConversionError::corrupt();
}

}  // namespace

ConversionError map_image_error(const ImageError& error) { return by_category(error).with_reason(error.text); }

std::expected<std::size_t, ImageError> checked_buffer_size(std::uint64_t width, std::uint64_t height,
                                                           std::uint64_t channels, std::uint64_t bytes_per_sample,
                                                           std::uint64_t max_bytes, MemoryAdmission* admission) {
  const ImageError too_large{ImageErrorCategory::Limits, "image buffer exceeds the allocation limit"};
  std::uint64_t size = 1;
  for (const std::uint64_t factor : {width, height, channels, bytes_per_sample}) {
    // Dividing first catches the overflow before it happens: with 2^32 × 2^32, size 2^32 exceeds
    // the quotient 2^32 − 1. A zero factor skips the division and makes the size 0, which passes.
    if (factor != 0 && size > std::numeric_limits<std::uint64_t>::max() / factor) return std::unexpected(too_large);
    size *= factor;
  }
  if (size > max_bytes || size > std::numeric_limits<std::size_t>::max()) return std::unexpected(too_large);
  // Admission comes last, so a refused size is never counted or waited for.
  if (admission != nullptr) admission->admit_decoded_size_blocking(size);
  return static_cast<std::size_t>(size);
}

}  // namespace velmarind::engine::raster
