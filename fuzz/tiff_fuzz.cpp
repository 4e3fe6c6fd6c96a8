// Any bytes as a TIFF: the pixels from memory and the tags from the file,
// with no fault and nothing beyond the limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/raster/tiff_reader.hpp"
#include "fuzz_limits.hpp"

using namespace velmarind::engine::raster;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)read_tiff(std::span<const std::uint8_t>(data, size), velmarind::fuzz::FUZZ_DECODE_LIMIT);
  (void)read_tiff_metadata(velmarind::fuzz::scratch_file(data, size, ".tif"));
  return 0;
}
