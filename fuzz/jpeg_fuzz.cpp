// Any bytes as a JPEG: the header read and the full decode agree on the
// size, and neither faults or goes beyond the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/raster/jpeg_reader.hpp"
#include "fuzz_limits.hpp"

using namespace velmarind::engine::raster;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = read_jpeg_size(bytes, velmarind::fuzz::FUZZ_DECODE_LIMIT);
  const auto pixels = read_jpeg(bytes, velmarind::fuzz::FUZZ_DECODE_LIMIT);
  if (pixels && (!header || header->width != pixels->width || header->height != pixels->height)) std::abort();
  return 0;
}
