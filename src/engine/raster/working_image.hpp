#pragma once
// The pixel buffer that every decoder delivers and every encoder takes, and
// the transforms on it: taking over a reader's picture, narrowing 16-bit
// samples to 8 bits, and turning pixels by an EXIF orientation.

#include <array>
#include <cstdint>
#include <memory>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "engine/conversion_error.hpp"

namespace velmarind::engine::raster {

enum class PixelLayout : std::uint8_t { RGB8 = 0, RGBA8 = 1, RGB16 = 2, RGBA16 = 3 };

constexpr unsigned channel_count(PixelLayout layout) {
  return layout == PixelLayout::RGB8 || layout == PixelLayout::RGB16 ? 3 : 4;
}
constexpr bool is_16_bit(PixelLayout layout) {
  return layout == PixelLayout::RGB16 || layout == PixelLayout::RGBA16;
}

// Interleaved, row-major from the top row, no padding between rows,
// straight alpha (255 or 65535 opaque). The vector held matches the layout:
// 8-bit layouts hold std::vector<std::uint8_t>, 16-bit ones
// std::vector<std::uint16_t>, of width × height × channels samples.
struct WorkingImage {
  using Samples = std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>>;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::RGB8;
  Samples samples;

  // The samples of an 8-bit (or 16-bit) layout; calling the other one is an
  // internal fault (std::bad_variant_access).
  const std::vector<std::uint8_t>& samples8() const { return std::get<std::vector<std::uint8_t>>(samples); }
  std::vector<std::uint8_t>& samples8() { return std::get<std::vector<std::uint8_t>>(samples); }
  const std::vector<std::uint16_t>& samples16() const { return std::get<std::vector<std::uint16_t>>(samples); }
  std::vector<std::uint16_t>& samples16() { return std::get<std::vector<std::uint16_t>>(samples); }

  friend bool operator==(const WorkingImage&, const WorkingImage&) = default;
};

// A picture as a decoder may already hold it: 8-bit Y, Cb and Cr planes, the
// chroma halved both ways (4:2:0, (width + 1) / 2 by (height + 1) / 2), the
// values meaning what JPEG's do (full range, BT.601). The planes belong to
// `owner`; letting it go frees them.
struct YCbCrPlanes {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<const std::uint8_t*, 3> rows{};  // the first row of Y, Cb and Cr
  std::array<std::size_t, 3> strides{};       // bytes from one row to the next
  std::shared_ptr<void> owner;

  std::uint32_t width_of(int component) const;
  std::uint32_t height_of(int component) const;
};

// The ten layouts that the image readers decode to. Gray is one luminance
// sample; float samples are nominally 0.0 to 1.0.
enum class DecodedLayout : std::uint8_t {
  Gray8, GrayAlpha8, Rgb8, Rgba8,
  Gray16, GrayAlpha16, Rgb16, Rgba16,
  Rgb32F, Rgba32F,
};

constexpr unsigned channel_count(DecodedLayout layout) {
  switch (layout) {
    case DecodedLayout::Gray8: case DecodedLayout::Gray16: return 1;
    case DecodedLayout::GrayAlpha8: case DecodedLayout::GrayAlpha16: return 2;
    case DecodedLayout::Rgb8: case DecodedLayout::Rgb16: case DecodedLayout::Rgb32F: return 3;
    case DecodedLayout::Rgba8: case DecodedLayout::Rgba16: case DecodedLayout::Rgba32F: return 4;
  }
  return 4;
}

// A picture as a reader decoded it. The vector held matches the layout
// (uint8_t for the 8-bit layouts, uint16_t for the 16-bit ones, float for
// the 32-bit float ones) and has width × height × channels samples.
struct DecodedPixels {
  using Samples = std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>>;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  DecodedLayout layout = DecodedLayout::Rgb8;
  Samples samples;
  // Linear light beyond 1.0 (LogLuv): brought into range with the sRGB
  // curve and HDR_NOTE, as ffmpeg's float pictures are.
  bool high_dynamic_range = false;
};

// Gray is spread over R, G and B, depths are kept (no ×257), float becomes
// 16-bit (clamped to 0..1, × 65535, rounded half away from zero; alpha too).
// RGB/RGBA samples at 8 or 16 bits are moved over, not copied. A float
// sample that is not a number gives Corrupt. A vector that does not match
// the layout or the size is an internal fault (std::invalid_argument).
std::expected<WorkingImage, ConversionError> to_working_image(DecodedPixels picture);

// One premultiplied colour sample under alpha `a`, made straight: c ÷ (a ÷ 255)
// + 0.5 in double precision, limited to 0..255 and truncated; 0 ÷ 0 gives 0.
std::uint8_t straight_alpha_sample(std::uint8_t c, std::uint8_t a);
// The same at 16 bits: c × 65535 ÷ a rounded, limited to 65535; 0 when a is 0.
std::uint16_t straight_alpha_sample(std::uint16_t c, std::uint16_t a);

// (v × 255 + 32767) / 65535 for each sample: v × 255 / 65535 rounded.
std::vector<std::uint8_t> narrow_samples(std::span<const std::uint16_t> samples);

// RGB16 → RGB8, RGBA16 → RGBA8 through narrow_samples; 8-bit images come
// back as they are.
WorkingImage narrow_working_image(WorkingImage image);

template <class Sample>
struct OrientedSamples {
  std::vector<Sample> samples;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const OrientedSamples&, const OrientedSamples&) = default;
};

// Turns the pixels upright for EXIF orientation 2 to 8 (5 to 8 swap width
// and height). channels is 3 or 4. The callers pass only 2 to 8; any other
// value gives an unchanged copy. A sample count other than
// width × height × channels, or another channel count, is an internal fault
// (std::invalid_argument).
OrientedSamples<std::uint8_t> apply_orientation_8(std::span<const std::uint8_t> samples, std::uint32_t width,
                                                  std::uint32_t height, unsigned channels,
                                                  std::uint16_t orientation);
OrientedSamples<std::uint16_t> apply_orientation_16(std::span<const std::uint16_t> samples, std::uint32_t width,
                                                    std::uint32_t height, unsigned channels,
                                                    std::uint16_t orientation);

}  // namespace velmarind::engine::raster
