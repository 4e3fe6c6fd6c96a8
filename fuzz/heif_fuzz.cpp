// Any bytes as a HEIF or AVIF file: no fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/raster/heif_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmarind::engine::raster::decode_heif(std::span<const std::uint8_t>(data, size));
  return 0;
}
