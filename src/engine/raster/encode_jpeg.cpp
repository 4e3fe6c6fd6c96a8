#include "engine/raster/encode_jpeg.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/raster/image_error.hpp"
#include "engine/raster/mozjpeg/mozjpeg_glue.h"
#include "platform/memory.hpp"

namespace velmarind::engine::raster {

namespace {

std::expected<void, ConversionError> check_side(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t side = std::max(width, height);
  if (side > MAX_JPEG_SIDE) {
    return std::unexpected(ConversionError::failed(fmt::format("JPEG admite hasta {} px por lado", MAX_JPEG_SIDE)));
  }
  // The compressor is built with a smaller bound than the format's; saying
  // so beats the disk-error text its failure would otherwise end up as.
  if (const std::uint32_t built = velmarind_mozjpeg_max_side(); side > built) {
    return std::unexpected(ConversionError::failed(fmt::format("JPEG admite hasta {} px por lado", built)));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, ConversionError> encode(VelmarindMozjpegInput& input, Preset preset) {
  if (auto fits = check_side(input.width, input.height); !fits) return std::unexpected(fits.error());
  input.quality = JPEG_QUALITIES[static_cast<std::size_t>(preset)];
  input.full_chroma = preset == Preset::Lossless ? 1 : 0;
  VelmarindMozjpegOutput output;
  velmarind_mozjpeg_encode(&input, &output);
  struct Release {
    unsigned char* bytes;
    ~Release() { velmarind_mozjpeg_free(bytes); }
  } release{output.bytes};
  if (output.status == VELMARIND_MOZJPEG_OUT_OF_MEMORY) {
    // The compressor's memory ran out: the picture is too large, not the folder unwritable.
    return std::unexpected(ConversionError::failed(IMAGE_TOO_LARGE_TEXT));
  }
  if (output.status != VELMARIND_MOZJPEG_OK) {
    return std::unexpected(ConversionError::io(
        platform::SystemError::with_message(platform::ErrorKind::Other, fmt::format("JPEG: {}", output.message))));
  }
  return std::vector<std::uint8_t>(output.bytes, output.bytes + output.size);
}

// What the compressor tells back as it takes the RGB rows: the rows handed
// over are given back to the system as its own buffers grow.
struct RgbRows {
  std::vector<std::uint8_t>& samples;
  std::size_t stride;
  platform::ReadFront front;

  static void taken(void* context, std::uint32_t rows) {
    auto* self = static_cast<RgbRows*>(context);
    self->front.read_up_to(rows * self->stride);
  }
  static void done(void* context) { std::vector<std::uint8_t>().swap(static_cast<RgbRows*>(context)->samples); }
};

void let_planes_go(void* context) { static_cast<YCbCrPlanes*>(context)->owner.reset(); }

}  // namespace

std::expected<std::vector<std::uint8_t>, ConversionError> encode_jpeg(WorkingImage image, Preset preset) {
  if (image.layout != PixelLayout::RGB8) return std::unexpected(ConversionError::unsupported());
  std::vector<std::uint8_t>& samples = image.samples8();
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  RgbRows rows{samples, stride, platform::ReadFront(samples.data(), samples.size())};
  VelmarindMozjpegInput input{};
  input.width = image.width;
  input.height = image.height;
  input.rgb = samples.data();
  input.rgb_stride = stride;
  input.rows_taken = RgbRows::taken;
  input.done_reading = RgbRows::done;
  input.context = &rows;
  return encode(input, preset);
}

std::expected<std::vector<std::uint8_t>, ConversionError> encode_jpeg_planes(YCbCrPlanes planes, Preset preset) {
  // Full chroma cannot be made of halved planes.
  if (preset == Preset::Lossless || planes.width == 0 || planes.height == 0) {
    return std::unexpected(ConversionError::unsupported());
  }
  VelmarindMozjpegInput input{};
  input.width = planes.width;
  input.height = planes.height;
  for (int c = 0; c < 3; ++c) {
    input.planes[c] = planes.rows[static_cast<std::size_t>(c)];
    input.plane_strides[c] = planes.strides[static_cast<std::size_t>(c)];
    input.plane_widths[c] = planes.width_of(c);
    input.plane_heights[c] = planes.height_of(c);
  }
  input.done_reading = let_planes_go;
  input.context = &planes;
  return encode(input, preset);
}

}  // namespace velmarind::engine::raster
