// Any bytes as a BMP and as an ICO: no fault, nothing beyond the limit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/raster/bmp_ico_tga_reader.hpp"
#include "fuzz_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)velmarind::engine::raster::read_bmp(bytes, velmarind::fuzz::FUZZ_DECODE_LIMIT);
  (void)velmarind::engine::raster::read_ico(bytes, velmarind::fuzz::FUZZ_DECODE_LIMIT);
  return 0;
}
