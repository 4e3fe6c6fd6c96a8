#include "engine/raster/encode_png.hpp"

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "engine/raster/image_error.hpp"
#include "platform/memory.hpp"

namespace velmarind::engine::raster {

namespace {

constexpr std::size_t MESSAGE_SIZE = 256;
// libpng hands its output over in pieces of a few bytes to 8 KiB: they are
// gathered into writes of this size.
constexpr std::size_t WRITE_BLOCK = 256 * 1024;

// What the libpng callbacks reach through the write pointer.
struct Output {
  const platform::File* file;
  std::vector<std::uint8_t> pending;  // reserved at WRITE_BLOCK, never grown
  std::uint64_t written = 0;
  std::optional<platform::SystemError> failed;
  char message[MESSAGE_SIZE];

  bool flush() {
    if (pending.empty()) return true;
    auto done = file->write_all(pending);
    if (!done) {
      failed = done.error();
      return false;
    }
    written += pending.size();
    pending.clear();
    return true;
  }
};

[[noreturn]] void jump_out(png_structp png, png_const_charp text) {
  auto* output = static_cast<Output*>(png_get_error_ptr(png));
  std::snprintf(output->message, MESSAGE_SIZE, "%s", text);
  png_longjmp(png, 1);
}

void keep_quiet(png_structp, png_const_charp) {}

// Called from inside libpng: nothing may unwind through it, so a failing
// write becomes a libpng error, and the system's error is kept.
void append(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<Output*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    if (output->pending.size() + length > WRITE_BLOCK) appended = output->flush();
    if (appended && length >= WRITE_BLOCK) {
      auto done = output->file->write_all(std::span<const std::uint8_t>(data, length));
      if (done) {
        output->written += length;
      } else {
        output->failed = done.error();
        appended = false;
      }
    } else if (appended) {
      output->pending.insert(output->pending.end(), data, data + length);
    }
  } catch (...) {
    appended = false;
  }
  // Outside the handler: png_error jumps away and would leave it open.
  if (!appended) png_error(png, "write failed");
}

void flush_nothing(png_structp) {}

void write_chunks(png_structp png, const std::vector<PngChunk>& chunks) {
  for (const PngChunk& chunk : chunks) {
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(chunk.type.c_str()), chunk.data.data(), chunk.data.size());
  }
}

// Only plain C objects live between setjmp and a possible longjmp, so
// jumping out skips no destructor.
bool write_png(const WorkingImage& image, const unsigned char* samples, std::size_t size, int level,
               const PngMetadataChunks& chunks, Output* output) {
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
  write_chunks(png, chunks.leading);
  // Our samples are in the machine's order; PNG stores them big-endian.
  if (deep && std::endian::native == std::endian::little) png_set_swap(png);

  // libpng keeps its own copy of the row before, for the filters: ours are
  // not read again once written.
  platform::ReadFront front(samples, size);
  const std::size_t stride = static_cast<std::size_t>(image.width) * channels * (deep ? 2 : 1);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, samples + y * stride);
    front.read_up_to((y + 1) * stride);
  }
  // The last row has closed the image data: what follows comes before IEND.
  write_chunks(png, chunks.trailing);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::uint64_t, ConversionError> encode_png(WorkingImage image, Preset preset,
                                                         const platform::File& out,
                                                         const PngMetadataChunks& chunks) {
  Output output{&out, {}, 0, std::nullopt, {}};
  output.pending.reserve(WRITE_BLOCK);
  const int level = preset == Preset::Compact ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION;
  const bool deep = is_16_bit(image.layout);
  const unsigned char* samples = deep ? reinterpret_cast<const unsigned char*>(image.samples16().data())
                                      : image.samples8().data();
  const std::size_t size = deep ? image.samples16().size() * 2 : image.samples8().size();
  const bool done = write_png(image, samples, size, level, chunks, &output) && output.flush();
  if (output.failed) return std::unexpected(ConversionError::io(*output.failed));
  if (!done) return std::unexpected(map_image_error(ImageError{ImageErrorCategory::Encoding, output.message}));
  return output.written;
}

}  // namespace velmarind::engine::raster
