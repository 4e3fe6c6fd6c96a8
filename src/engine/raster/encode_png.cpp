#include "engine/raster/encode_png.hpp"

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <string>

#include <png.h>
#include <zlib.h>

#include "engine/raster/image_error.hpp"

namespace velmarind::engine::raster {

namespace {

constexpr std::size_t MESSAGE_SIZE = 256;

// What the libpng callbacks reach through the write pointer.
struct Output {
  std::vector<std::uint8_t>* bytes;
  char message[MESSAGE_SIZE];
};

[[noreturn]] void jump_out(png_structp png, png_const_charp text) {
  auto* output = static_cast<Output*>(png_get_error_ptr(png));
  std::snprintf(output->message, MESSAGE_SIZE, "%s", text);
  png_longjmp(png, 1);
}

void keep_quiet(png_structp, png_const_charp) {}

// Called from inside libpng: nothing may unwind through it, so a failing
// allocation becomes a libpng error.
void append(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<Output*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    output->bytes->insert(output->bytes->end(), data, data + length);
  } catch (...) {
    appended = false;
  }
  // Outside the handler: png_error jumps away and would leave it open.
  if (!appended) png_error(png, "out of memory");
}

void flush_nothing(png_structp) {}

// Only plain C objects live between setjmp and a possible longjmp, so
// jumping out skips no destructor.
bool write_png(const WorkingImage& image, const unsigned char* samples, int level, Output* output) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, output, jump_out, keep_quiet);
  if (png == nullptr) {
    std::snprintf(output->message, MESSAGE_SIZE, "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(output->message, MESSAGE_SIZE, "cannot create the PNG header");
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }

  const bool deep = is_16_bit(image.layout);
  const unsigned channels = channel_count(image.layout);
  png_set_write_fn(png, output, append, flush_nothing);
  // libpng refuses sides above a million pixels by default on writing too;
  // PNG itself allows 2^31 - 1.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, image.width, image.height, deep ? 16 : 8,
               channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  // Our samples are in the machine's order; PNG stores them big-endian.
  if (deep && std::endian::native == std::endian::little) png_set_swap(png);

  const std::size_t stride = static_cast<std::size_t>(image.width) * channels * (deep ? 2 : 1);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, samples + y * stride);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ConversionError> encode_png(const WorkingImage& image, Preset preset) {
  std::vector<std::uint8_t> bytes;
  Output output{&bytes, {}};
  const int level = preset == Preset::Compact ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION;
  const unsigned char* samples = is_16_bit(image.layout)
                                     ? reinterpret_cast<const unsigned char*>(image.samples16().data())
                                     : image.samples8().data();
  if (!write_png(image, samples, level, &output)) {
    return std::unexpected(map_image_error(ImageError{ImageErrorCategory::Encoding, output.message}));
  }
  return bytes;
}

}  // namespace velmarind::engine::raster
