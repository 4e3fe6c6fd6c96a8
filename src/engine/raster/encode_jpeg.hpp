#pragma once
// JPEG output through mozjpeg (linked privately): RGB8 in, a
// progressive JPEG file in memory out.

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/job.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

// Quality per preset: lossless, balanced, compact.
inline constexpr std::array<int, 3> JPEG_QUALITIES = {98, 85, 72};

// The largest side the JPEG format can state.
inline constexpr std::uint32_t MAX_JPEG_SIDE = 65535;

// Only RGB8 is taken (Unsupported otherwise). A side above MAX_JPEG_SIDE, or
// above the library's own smaller bound, gives Failed "JPEG admite hasta {}
// px por lado"; any other failure of the compressor gives Io. The image is
// taken over: its samples are let go once every row is in the compressor,
// before the progressive scans are written.
std::expected<std::vector<std::uint8_t>, ConversionError> encode_jpeg(WorkingImage image, Preset preset);

// The same JPEG made from 8-bit 4:2:0 planes handed to the compressor as raw
// data, so that nothing converts them to RGB and back: for the balanced and
// compact presets, whose sampling they match (Unsupported for lossless).
// The planes are let go as encode_jpeg lets its samples go.
std::expected<std::vector<std::uint8_t>, ConversionError> encode_jpeg_planes(YCbCrPlanes planes, Preset preset);

}  // namespace velmarind::engine::raster
