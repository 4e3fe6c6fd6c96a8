/*
 * Turns a picture into raw samples with the help of two programs. The probe gives the first video
 * stream's size and pixel format name; the name settles alpha, sample width and the float case,
 * and these settle the raw format asked of ffmpeg. The byte count that follows from them is worked
 * out before ffmpeg starts and compared afterwards with what it wrote. Eight-bit bytes become the
 * image's samples as they are, while sixteen-bit ones are joined in pairs and, for a float source,
 * put through the sRGB curve.
 */
#include "engine/universal/decode_with_ffmpeg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "engine/raster/image_error.hpp"
#include "engine/universal/probe_file.hpp"
#include "platform/memory.hpp"

namespace velmarind::engine::universal {

namespace {

using raster::DecodedImage;
using raster::PixelLayout;
using raster::WorkingImage;

template <class Names>
bool contains_any(std::string_view text, const Names& names) {
  return std::ranges::any_of(names, [&](std::string_view name) { return text.find(name) != std::string_view::npos; });
}

}  // namespace

std::string_view FfmpegPixelChoice::output_format() const {
  if (sixteen_bit) return alpha ? "rgba64le" : "rgb48le";
  return alpha ? "rgba" : "rgb24";
}

// Goes by the name alone: "yuva420p10le" contains "yuva" and ends in "le", so it becomes rgba64le;
// "rgb565le" ends in "le" too, but is a packed name and stays rgb24. An empty name leaves all
// three flags off, which also means rgb24.
FfmpegPixelChoice choose_pixel_format(std::string_view pix_fmt) {
  FfmpegPixelChoice choice;
  choice.alpha = contains_any(pix_fmt, ALPHA_PIX_FMTS);
  const bool packed = std::ranges::any_of(PACKED_PIX_FMTS, [&](std::string_view p) { return pix_fmt.starts_with(p); });
  choice.sixteen_bit = pix_fmt.size() >= 2 && (pix_fmt.ends_with("le") || pix_fmt.ends_with("be")) && !packed;
  choice.hdr = pix_fmt.find("f32") != std::string_view::npos || pix_fmt.find("f16") != std::string_view::npos;
  return choice;
}

std::vector<std::uint16_t> bytes_to_u16_samples(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Built by shifts, so the machine's own byte order plays no part: bytes 0x34 0x12 give 0x34 |
    // 0x1200 = 0x1234.
    samples[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

std::uint16_t srgb_encode_sample(std::uint16_t linear) {
  float v = static_cast<float>(linear) / 65535.0F;
  // Near black the curve is a straight line: linear 100 is about 0.0015, so it becomes 100 * 12.92
  // = 1292.
  if (v <= 0.0031308F) {
    v *= 12.92F;
  } else {
    v = 1.055F * std::pow(v, 0.41666666F) - 0.055F;
  }
  // The added half makes the truncating cast round to nearest; the clamp keeps full light, about
  // 65535.5 by then, at 65535.
  const float w = std::clamp(v * 65535.0F + 0.5F, 0.0F, 65535.0F);
  return static_cast<std::uint16_t>(w);
}

void encode_srgb_colour(std::vector<std::uint16_t>& samples, std::size_t channels) {
  // Needs at least 3 channels, since three samples are rewritten per pixel; an incomplete pixel at
  // the end is left as it is.
  for (std::size_t pixel = 0; pixel + channels <= samples.size(); pixel += channels) {
    for (std::size_t c = 0; c < 3; ++c) samples[pixel + c] = srgb_encode_sample(samples[pixel + c]);
  }
}

std::expected<DecodedImage, ConversionError> decode_with_ffmpeg(const std::filesystem::path& path) {
  return decode_with_ffmpeg(ToolSearch::system(), path);
}

std::expected<DecodedImage, ConversionError> decode_with_ffmpeg(const ToolSearch& tools,
                                                                const std::filesystem::path& path,
                                                                MemoryAdmission* admission) {
  auto probe = probe_file(tools, path);
  if (!probe) return std::unexpected(probe.error());
  const auto stream = std::ranges::find_if(probe->streams, [](const PStream& s) { return s.codec_type == "video"; });
  if (stream == probe->streams.end()) {
    return std::unexpected(ConversionError::unsupported().with_reason("ffprobe finds no picture stream"));
  }
  const std::uint64_t width = stream->width.value_or(0);
  const std::uint64_t height = stream->height.value_or(0);
  if (width == 0 || height == 0) {
    return std::unexpected(ConversionError::corrupt().with_reason("ffprobe gives the picture no size"));
  }
  const std::string_view format_name = probe->format.format_name ? *probe->format.format_name : std::string_view();
  const FfmpegPixelChoice choice = choose_pixel_format(stream->pix_fmt.value_or(""));
  const unsigned channels = choice.alpha ? 4 : 3;
  const unsigned sample_bytes = choice.sixteen_bit ? 2 : 1;
  // A 1920 x 1080 picture as rgb48le expects 1920 * 1080 * 3 * 2 = 12441600 bytes. Without a size
  // here ffmpeg is never started.
  const auto expected_size =
      raster::checked_buffer_size(width, height, channels, sample_bytes, FFMPEG_IMAGE_LIMIT, admission);
  if (!expected_size) return std::unexpected(ConversionError::failed(raster::IMAGE_TOO_LARGE_TEXT));

  // The frame is read straight into the buffer that becomes the samples.
  std::vector<std::uint8_t> raw;
  auto written = run_tool_checked_into(
      tools, "ffmpeg",
      ffmpeg_decode_arguments(path, choice.output_format(), format_name, demuxer_whitelist_blocking(tools, "ffmpeg")), true,
      raw, *expected_size);
  if (!written) return std::unexpected(written.error());
  // A zero exit does not prove a whole frame. Bytes beyond the expected size are dropped but still
  // counted, so this catches a long output as well as a short one.
  if (*written != *expected_size) {
    return std::unexpected(ConversionError::corrupt().with_reason(
        "ffmpeg wrote " + std::to_string(*written) + " bytes of a " + std::to_string(*expected_size) + "-byte frame"));
  }

  DecodedImage decoded;
  WorkingImage& image = decoded.image;
  // The size check bounds both sides well below 2^32.
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  if (!choice.sixteen_bit) {
    image.layout = choice.alpha ? PixelLayout::RGBA8 : PixelLayout::RGB8;
    image.samples = std::move(raw);
  } else {
    image.layout = choice.alpha ? PixelLayout::RGBA16 : PixelLayout::RGB16;
    // The raw frame is given back as it is converted, and let go after.
    std::vector<std::uint16_t> samples;
    samples.reserve(raw.size() / 2);
    platform::ReadFront front(raw.data(), raw.size());
    // Must stay even: an odd step would split a byte pair between two parts, and
    // bytes_to_u16_samples would drop a byte from each.
    constexpr std::size_t STEP = std::size_t{1} << 20;
    for (std::size_t at = 0; at < raw.size(); at += STEP) {
      const auto part = bytes_to_u16_samples(std::span(raw).subspan(at, std::min(STEP, raw.size() - at)));
      samples.insert(samples.end(), part.begin(), part.end());
      front.read_up_to(at + STEP);
    }
    // The swap frees the storage at once, where clear() would keep it allocated beside the
    // finished samples.
    std::vector<std::uint8_t>().swap(raw);
    if (choice.hdr) encode_srgb_colour(samples, channels);
    image.samples = std::move(samples);
  }
  if (choice.hdr) decoded.notes.emplace_back(HDR_NOTE);
  return decoded;
}

}  // namespace velmarind::engine::universal
