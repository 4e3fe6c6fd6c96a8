// Any bytes as a TGA file: no fault, nothing beyond the limit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/raster/bmp_ico_tga_reader.hpp"
#include "fuzz_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmarind::engine::raster::read_tga(std::span<const std::uint8_t>(data, size), velmarind::fuzz::FUZZ_DECODE_LIMIT);
  return 0;
}
