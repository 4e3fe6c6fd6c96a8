/*
 * Turns decoded pictures into the working RGB or RGBA form, narrows 16-bit samples and reorders
 * pixels by orientation. to_working_image checks that a picture's vector fits its layout and size,
 * then spreads gray, converts float or moves the samples over unchanged. Orientation has one
 * template behind its 8-bit and 16-bit entry points, and both narrowing functions share one
 * rounding formula. Bad picture data comes back as an error value, while a mismatch between
 * samples and description throws.
 */
#include "engine/raster/working_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/memory.hpp"

namespace velmarind::engine::raster {

// For example c = 100 under a = 128 gives 199.22 + 0.5, cut to 199. With a = 0 the division
// follows IEEE rules: a non-zero c becomes infinity and is limited to 255, and 0 / 0 is NaN, which
// must be caught before the clamp because it would pass through to the integer cast.
std::uint8_t straight_alpha_sample(std::uint8_t c, std::uint8_t a) {
  const double f = a / 255.0;
  const double v = c / f + 0.5;
  if (std::isnan(v)) return 0;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

std::uint16_t straight_alpha_sample(std::uint16_t c, std::uint16_t a) {
  if (a == 0) return 0;
  // Adding a / 2 rounds to nearest: c = 1000, a = 2000 gives 65536000 / 2000 = 32768. The largest
  // sum, 65535 × 65535 + 32767, still fits in 32 bits. The limit catches samples with c greater
  // than a.
  return static_cast<std::uint16_t>(std::min<std::uint32_t>((std::uint32_t{c} * 65535 + a / 2U) / a, 65535));
}

namespace {

// How many samples a pass over a large buffer takes before it gives back
// what it has read.
constexpr std::size_t SAMPLES_PER_STEP = std::size_t{1} << 18;

// Appends without reserving, so callers reserve the full count first. The loop variable is 32 bits
// wide to hold v × 255. Adding 32767 rounds to nearest: 128 gives 65407 / 65535 = 0, and 129 gives
// 65662 / 65535 = 1.
void append_narrowed(std::vector<std::uint8_t>& out, std::span<const std::uint16_t> samples) {
  for (const std::uint32_t v : samples) out.push_back(static_cast<std::uint8_t>((v * 255 + 32767) / 65535));
}

// The cast on the first factor makes the whole product size_t instead of 32-bit.
std::size_t sample_count(std::uint32_t width, std::uint32_t height, unsigned channels) {
  return static_cast<std::size_t>(width) * height * channels;
}

// Tests the vector's type first, then its length, and throws on either mismatch. The reference
// points into the picture, so it holds only while the picture lives and its samples have not been
// moved.
template <class Sample>
const std::vector<Sample>& checked_samples(const DecodedPixels& picture) {
  const auto* samples = std::get_if<std::vector<Sample>>(&picture.samples);
  if (samples == nullptr) throw std::invalid_argument("decoded samples do not match their layout");
  if (samples->size() != sample_count(picture.width, picture.height, channel_count(picture.layout))) {
    throw std::invalid_argument("decoded sample count does not match the picture's size");
  }
  return *samples;
}

// Gray (and gray with alpha) to RGB (RGBA) at the same depth.
template <class Sample>
std::vector<Sample> spread_gray(const std::vector<Sample>& gray, bool alpha) {
  // Relies on checked_samples having run: with alpha the count is then even, so gray[i + 1] below
  // exists for each gray sample.
  const std::size_t step = alpha ? 2 : 1;
  const std::size_t pixels = gray.size() / step;
  std::vector<Sample> out;
  out.reserve(pixels * (alpha ? 4 : 3));
  for (std::size_t i = 0; i < gray.size(); i += step) {
    const Sample g = gray[i];
    out.push_back(g);
    out.push_back(g);
    out.push_back(g);
    if (alpha) out.push_back(gray[i + 1]);
  }
  return out;
}

// NaN is rejected before the clamp, which would let it through to the integer cast. Infinities are
// simply limited to 0 or 1. As an example, 0.5 becomes 32767.5 and rounds to 32768.
std::expected<std::vector<std::uint16_t>, ConversionError> widen_float(const std::vector<float>& samples) {
  std::vector<std::uint16_t> out;
  out.reserve(samples.size());
  for (const float x : samples) {
    if (std::isnan(x)) return std::unexpected(ConversionError::corrupt());
    const float s = std::clamp(x, 0.0F, 1.0F);
    out.push_back(static_cast<std::uint16_t>(std::round(s * 65535.0F)));
  }
  return out;
}

// Takes only the size from the picture, so the samples may already have been moved out of it.
WorkingImage make(const DecodedPixels& picture, PixelLayout layout, WorkingImage::Samples samples) {
  return WorkingImage{picture.width, picture.height, layout, std::move(samples)};
}

// Each output row is read from the source as a straight line of pixels: it
// starts at a source pixel and moves by a fixed number of samples per
// output column, so the inner loop is a plain strided copy.
template <class Sample, unsigned Channels>
OrientedSamples<Sample> orient(std::span<const Sample> src, std::uint32_t w32, std::uint32_t h32,
                               std::uint16_t orientation) {
  // Signed arithmetic, because several orientations walk backwards through the source with a
  // negative step.
  const auto w = static_cast<std::ptrdiff_t>(w32);
  const auto h = static_cast<std::ptrdiff_t>(h32);
  const std::ptrdiff_t c = Channels;
  const bool swaps = orientation >= 5;
  const std::ptrdiff_t out_w = swaps ? h : w;
  const std::ptrdiff_t out_h = swaps ? w : h;

  OrientedSamples<Sample> result;
  result.width = static_cast<std::uint32_t>(out_w);
  result.height = static_cast<std::uint32_t>(out_h);
  result.samples.reserve(src.size());
  // An empty picture still gets its swapped size, but no pointer is formed into a missing buffer.
  if (src.empty()) return result;

  for (std::ptrdiff_t y = 0; y < out_h; ++y) {
    std::ptrdiff_t start = 0;  // source pixel index of output column 0
    std::ptrdiff_t step = 0;   // source pixel index change per output column
    // Take orientation 6 on a picture 3 wide and 2 high, pixels numbered 0 to 5. The output is 2
    // wide and 3 high; row 0 starts at 0 + 3 × 1 = 3 and steps by -3, reading pixels 3 and 0. The
    // left column, read upwards, becomes the top row.
    switch (orientation) {
      case 2: start = (w - 1) + w * y; step = -1; break;
      case 3: start = (w - 1) + w * (h - 1 - y); step = -1; break;
      case 4: start = w * (h - 1 - y); step = 1; break;
      case 5: start = y; step = w; break;
      case 6: start = y + w * (h - 1); step = -w; break;
      case 7: start = (w - 1 - y) + w * (h - 1); step = -w; break;
      case 8: start = w - 1 - y; step = w; break;
      default: start = w * y; step = 1; break;
    }
    // start and step count pixels; multiplying by the channel count turns them into sample
    // offsets.
    const Sample* p = src.data() + start * c;
    const std::ptrdiff_t stride = step * c;
    for (std::ptrdiff_t x = 0; x < out_w; ++x, p += stride) {
      for (std::ptrdiff_t k = 0; k < c; ++k) result.samples.push_back(p[k]);
    }
  }
  return result;
}

// Validates once so that orient can index without bounds checks, and picks the channel count at
// compile time for its innermost loop.
template <class Sample>
OrientedSamples<Sample> orient_checked(std::span<const Sample> samples, std::uint32_t width, std::uint32_t height,
                                       unsigned channels, std::uint16_t orientation) {
  if (channels != 3 && channels != 4) throw std::invalid_argument("orientation needs 3 or 4 channels");
  if (samples.size() != sample_count(width, height, channels)) {
    throw std::invalid_argument("sample count does not match the image's size");
  }
  // Must happen before orient: a value such as 9 would count as swapping there, yet fall to the
  // default case that copies rows straight.
  if (orientation < 2 || orientation > 8) orientation = 1;
  return channels == 3 ? orient<Sample, 3>(samples, width, height, orientation)
                       : orient<Sample, 4>(samples, width, height, orientation);
}

}  // namespace

// Component 0 is Y at full size; the others are chroma, rounded up so that an odd edge keeps its
// samples: a width of 5 gives 3.
std::uint32_t YCbCrPlanes::width_of(int component) const { return component == 0 ? width : (width + 1) / 2; }
std::uint32_t YCbCrPlanes::height_of(int component) const { return component == 0 ? height : (height + 1) / 2; }

// Takes the picture by value so that RGB and RGBA vectors can be moved out of it. Gray and float
// layouts build a new vector instead.
std::expected<WorkingImage, ConversionError> to_working_image(DecodedPixels picture) {
  using U8 = std::vector<std::uint8_t>;
  using U16 = std::vector<std::uint16_t>;
  switch (picture.layout) {
    case DecodedLayout::Gray8:
      return make(picture, PixelLayout::RGB8, spread_gray(checked_samples<std::uint8_t>(picture), false));
    case DecodedLayout::GrayAlpha8:
      return make(picture, PixelLayout::RGBA8, spread_gray(checked_samples<std::uint8_t>(picture), true));
    case DecodedLayout::Rgb8:
      // Called for its checks alone, and before the move: afterwards the vector would no longer
      // show its original length.
      checked_samples<std::uint8_t>(picture);
      return make(picture, PixelLayout::RGB8, std::move(std::get<U8>(picture.samples)));
    case DecodedLayout::Rgba8:
      checked_samples<std::uint8_t>(picture);
      return make(picture, PixelLayout::RGBA8, std::move(std::get<U8>(picture.samples)));
    case DecodedLayout::Gray16:
      return make(picture, PixelLayout::RGB16, spread_gray(checked_samples<std::uint16_t>(picture), false));
    case DecodedLayout::GrayAlpha16:
      return make(picture, PixelLayout::RGBA16, spread_gray(checked_samples<std::uint16_t>(picture), true));
    case DecodedLayout::Rgb16:
      checked_samples<std::uint16_t>(picture);
      return make(picture, PixelLayout::RGB16, std::move(std::get<U16>(picture.samples)));
    case DecodedLayout::Rgba16:
      checked_samples<std::uint16_t>(picture);
      return make(picture, PixelLayout::RGBA16, std::move(std::get<U16>(picture.samples)));
    case DecodedLayout::Rgb32F:
    case DecodedLayout::Rgba32F: {
      // Colour and alpha go through the same conversion, so one call serves both float layouts.
      auto wide = widen_float(checked_samples<float>(picture));
      if (!wide) return std::unexpected(wide.error());
      const auto layout = picture.layout == DecodedLayout::Rgb32F ? PixelLayout::RGB16 : PixelLayout::RGBA16;
      return make(picture, layout, std::move(*wide));
    }
  }
  // Reached only when the layout holds a value outside the enumeration.
  throw std::invalid_argument("unknown decoded layout");
}

std::vector<std::uint8_t> narrow_samples(std::span<const std::uint16_t> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size());
  append_narrowed(out, samples);
  return out;
}

WorkingImage narrow_working_image(WorkingImage image) {
  if (!is_16_bit(image.layout)) return image;
  // The wide samples are given back as they are narrowed: the two buffers
  // never take their whole sizes at once.
  const std::vector<std::uint16_t>& wide = image.samples16();
  std::vector<std::uint8_t> narrow;
  // Reserving the full count keeps the vector from reallocating, which would briefly need a second
  // narrow buffer.
  narrow.reserve(wide.size());
  platform::ReadFront front(wide.data(), wide.size() * sizeof(std::uint16_t));
  // The last step may be short: 600000 samples are taken as 262144, 262144 and 75712.
  for (std::size_t at = 0; at < wide.size(); at += SAMPLES_PER_STEP) {
    const std::size_t count = std::min(SAMPLES_PER_STEP, wide.size() - at);
    append_narrowed(narrow, std::span(wide).subspan(at, count));
    // The offset is in bytes, not samples. It moves only after the step has been narrowed, since
    // what lies before it is given back and must not be read again.
    front.read_up_to((at + count) * sizeof(std::uint16_t));
  }
  // Only the two 16-bit layouts get this far, so anything but RGB16 is RGBA16.
  const auto layout = image.layout == PixelLayout::RGB16 ? PixelLayout::RGB8 : PixelLayout::RGBA8;
  return WorkingImage{image.width, image.height, layout, std::move(narrow)};
}

OrientedSamples<std::uint8_t> apply_orientation_8(std::span<const std::uint8_t> samples, std::uint32_t width,
                                                  std::uint32_t height, unsigned channels,
                                                  std::uint16_t orientation) {
  return orient_checked(samples, width, height, channels, orientation);
}

OrientedSamples<std::uint16_t> apply_orientation_16(std::span<const std::uint16_t> samples, std::uint32_t width,
                                                    std::uint32_t height, unsigned channels,
                                                    std::uint16_t orientation) {
  return orient_checked(samples, width, height, channels, orientation);
}

}  // namespace velmarind::engine::raster
