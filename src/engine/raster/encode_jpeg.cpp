#include "engine/raster/encode_jpeg.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include "engine/raster/image_error.hpp"

namespace velmarind::engine::raster {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: we jump back to compress() with the library's text kept.
struct ErrorManager {
  jpeg_error_mgr library;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int code;
};

[[noreturn]] void jump_out(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  manager->code = cinfo->err->msg_code;
  std::longjmp(manager->jump, 1);
}

void keep_quiet(j_common_ptr, int) {}

// The rows handed to jpeg_write_scanlines at once.
constexpr unsigned ROWS_PER_CALL = 16;

// Everything between setjmp and a possible longjmp lives in plain C
// objects, so jumping out skips no destructor (the samples belong to the
// caller). The output buffer belongs to libjpeg's memory destination and is
// left for the caller to free, also on failure.
bool compress(std::vector<std::uint8_t>& samples, std::uint32_t width, std::uint32_t height, int quality,
              bool full_chroma, unsigned char** out, unsigned long* out_size, char* message, int* code) {
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  cinfo.err = jpeg_std_error(&errors.library);
  errors.library.error_exit = jump_out;
  errors.library.emit_message = keep_quiet;
  errors.message[0] = '\0';
  if (setjmp(errors.jump) != 0) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", errors.message);
    *code = errors.code;
    jpeg_destroy_compress(&cinfo);
    return false;
  }

  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, FALSE);
  if (full_chroma) {
    for (int i = 0; i < cinfo.num_components; ++i) {
      cinfo.comp_info[i].h_samp_factor = 1;
      cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);

  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  JSAMPROW rows[ROWS_PER_CALL];
  while (cinfo.next_scanline < cinfo.image_height) {
    const unsigned count = std::min<unsigned>(ROWS_PER_CALL, cinfo.image_height - cinfo.next_scanline);
    for (unsigned i = 0; i < count; ++i) {
      rows[i] = samples.data() + (cinfo.next_scanline + i) * stride;
    }
    jpeg_write_scanlines(&cinfo, rows, count);
  }
  // Every row now lives in the compressor's coefficient buffers, from which
  // the progressive scans are written: the picture itself is no longer read.
  std::vector<std::uint8_t>().swap(samples);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ConversionError> encode_jpeg(WorkingImage image, Preset preset) {
  if (image.layout != PixelLayout::RGB8) return std::unexpected(ConversionError::unsupported());
  const std::uint32_t side = std::max(image.width, image.height);
  if (side > MAX_JPEG_SIDE) {
    return std::unexpected(ConversionError::failed(fmt::format("JPEG admite hasta {} px por lado", MAX_JPEG_SIDE)));
  }
  // The compressor is built with a smaller bound than the format's; saying
  // so beats the disk-error text its failure would otherwise end up as.
  if (side > static_cast<std::uint32_t>(JPEG_MAX_DIMENSION)) {
    return std::unexpected(
        ConversionError::failed(fmt::format("JPEG admite hasta {} px por lado", JPEG_MAX_DIMENSION)));
  }

  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX];
  int code = 0;
  const bool done = compress(image.samples8(), image.width, image.height,
                             JPEG_QUALITIES[static_cast<std::size_t>(preset)], preset == Preset::Lossless, &buffer,
                             &size, message, &code);
  struct Release {
    unsigned char* buffer;
    ~Release() { std::free(buffer); }
  } release{buffer};
  if (!done) {
    // The compressor's memory ran out: the picture is too large, not the folder unwritable.
    if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE) {
      return std::unexpected(ConversionError::failed(IMAGE_TOO_LARGE_TEXT));
    }
    return std::unexpected(ConversionError::io(
        platform::SystemError::with_message(platform::ErrorKind::Other, fmt::format("JPEG: {}", message))));
  }
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

}  // namespace velmarind::engine::raster
