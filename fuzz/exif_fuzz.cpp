// Any bytes as an EXIF block: reading must stay inside the block, and what it
// reads must survive the engine's later steps on it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/raster/exif.hpp"

using namespace velmarind::engine::raster;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> block(data, size);
  (void)read_exif_orientation(block);
  auto directory = read_exif_ifd0(block);
  if (!directory) return 0;
  for (const auto& entry : directory->entries) {
    // The value position is where decoding overwrites the orientation in place.
    if (entry.value.size() <= 4 && entry.value_position + entry.value.size() > size) std::abort();
  }
  auto pairs = keep_basic_exif_entries(std::move(directory->entries));
  const auto orientation = read_exif_orientation(block);
  const auto rebuilt = build_exif(pairs, orientation);
  const auto again = read_exif_ifd0(rebuilt);
  std::ranges::stable_sort(pairs, {}, &BasicExifPair::tag);  // as build_exif orders them
  if (!again || keep_basic_exif_entries(again->entries) != pairs) std::abort();
  if (read_exif_orientation(rebuilt) != orientation) std::abort();
  return 0;
}
