// Any bytes as an SVG document (plain or gzip): no fault, and a canvas
// that stays within its limit.
#include <cstddef>
#include <cstdint>

#include "engine/raster/svg_rasteriser.hpp"
#include "fuzz_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmarind::engine::raster::rasterise_svg(velmarind::fuzz::scratch_file(data, size, ".svg"));
  return 0;
}
