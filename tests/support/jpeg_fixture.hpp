#pragma once
// JPEG files for tests, written by libjpeg into memory.

#include <cstdint>
#include <span>
#include <vector>

namespace velmarind::testing {

// One marker segment written right after the JFIF APP0: marker JPEG_APP0 + n
// and its contents (without the length field).
struct JpegSegment {
  int marker = 0;
  std::vector<std::uint8_t> contents;
};

// A baseline (or progressive) JPEG of interleaved RGB rows (width × height
// × 3 bytes) at the given quality; an ICC profile, when given, follows the
// segments in libjpeg's own APP2 pieces. A failing libjpeg fails the test
// and gives no bytes.
std::vector<std::uint8_t> make_rgb_jpeg(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                                        int quality, std::span<const JpegSegment> segments = {},
                                        bool progressive = false, std::span<const std::uint8_t> icc_profile = {});

}  // namespace velmarind::testing
