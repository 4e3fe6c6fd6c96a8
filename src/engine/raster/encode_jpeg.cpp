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
#include "platform/memory.hpp"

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

// The settings every JPEG gets, whatever form its rows come in: the
// library's defaults, the preset's quality and sampling, progressive scans.
void set_up(jpeg_compress_struct& cinfo, std::uint32_t width, std::uint32_t height, J_COLOR_SPACE input,
            int quality, bool full_chroma) {
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = input;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, FALSE);
  if (full_chroma) {
    for (int i = 0; i < cinfo.num_components; ++i) {
      cinfo.comp_info[i].h_samp_factor = 1;
      cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_simple_progression(&cinfo);
}

// Hands the picture's rows over, one call's worth at a time. The compressor
// keeps what it needs of each row, so the rows handed over are given back
// to the system as its own buffers grow.
void write_rgb_rows(jpeg_compress_struct& cinfo, const std::vector<std::uint8_t>& samples) {
  const std::size_t stride = static_cast<std::size_t>(cinfo.image_width) * 3;
  platform::ReadFront front(samples.data(), samples.size());
  JSAMPROW rows[ROWS_PER_CALL];
  while (cinfo.next_scanline < cinfo.image_height) {
    const unsigned count = std::min<unsigned>(ROWS_PER_CALL, cinfo.image_height - cinfo.next_scanline);
    for (unsigned i = 0; i < count; ++i) {
      rows[i] = const_cast<JSAMPROW>(samples.data() + (cinfo.next_scanline + i) * stride);
    }
    jpeg_write_scanlines(&cinfo, rows, count);
    front.read_up_to(cinfo.next_scanline * stride);
  }
}

// Hands the planes over as raw data, one row of MCUs at a time. The library
// reads whole blocks, so every row is widened to the MCUs' width and the
// last rows are repeated below the picture, by repeating the edge samples,
// as it does itself for the rows it converts.
void write_planes(jpeg_compress_struct& cinfo, const YCbCrPlanes& planes) {
  JSAMPARRAY buffers[3];
  JDIMENSION padded[3];
  int rows[3];
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info& component = cinfo.comp_info[c];
    padded[c] = cinfo.MCUs_per_row * static_cast<JDIMENSION>(component.h_samp_factor) * DCTSIZE;
    rows[c] = component.v_samp_factor * DCTSIZE;
    buffers[c] = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, padded[c],
                                            static_cast<JDIMENSION>(rows[c]));
  }
  const int max_v = cinfo.max_v_samp_factor;
  const JDIMENSION lines = static_cast<JDIMENSION>(max_v * DCTSIZE);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t width = planes.width_of(c);
      const std::uint32_t height = planes.height_of(c);
      const std::uint32_t first = cinfo.next_scanline / static_cast<JDIMENSION>(max_v / cinfo.comp_info[c].v_samp_factor);
      for (int r = 0; r < rows[c]; ++r) {
        const std::uint32_t y = std::min<std::uint32_t>(first + static_cast<std::uint32_t>(r), height - 1);
        const std::uint8_t* source = planes.rows[c] + static_cast<std::size_t>(y) * planes.strides[c];
        JSAMPROW row = buffers[c][r];
        std::copy_n(source, width, row);
        std::fill(row + width, row + padded[c], source[width - 1]);
      }
    }
    jpeg_write_raw_data(&cinfo, buffers, lines);
  }
}

// Everything between setjmp and a possible longjmp lives in plain C
// objects, so jumping out skips no destructor (the pixels belong to the
// caller, who lets them go through `done_reading`). The output buffer
// belongs to libjpeg's memory destination and is left for the caller to
// free, also on failure.
template <class WriteRows, class DoneReading>
bool compress(std::uint32_t width, std::uint32_t height, J_COLOR_SPACE input, int quality, bool full_chroma,
              WriteRows& write_rows, DoneReading& done_reading, unsigned char** out, unsigned long* out_size,
              char* message, int* code) {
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
  set_up(cinfo, width, height, input, quality, full_chroma);
  cinfo.raw_data_in = input == JCS_YCbCr ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  write_rows(cinfo);
  // Every row now lives in the compressor's coefficient buffers, from which
  // the progressive scans are written: the picture itself is no longer read.
  done_reading();
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::expected<void, ConversionError> check_side(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t side = std::max(width, height);
  if (side > MAX_JPEG_SIDE) {
    return std::unexpected(ConversionError::failed(fmt::format("JPEG admite hasta {} px por lado", MAX_JPEG_SIDE)));
  }
  // The compressor is built with a smaller bound than the format's; saying
  // so beats the disk-error text its failure would otherwise end up as.
  if (side > static_cast<std::uint32_t>(JPEG_MAX_DIMENSION)) {
    return std::unexpected(
        ConversionError::failed(fmt::format("JPEG admite hasta {} px por lado", JPEG_MAX_DIMENSION)));
  }
  return {};
}

template <class WriteRows, class DoneReading>
std::expected<std::vector<std::uint8_t>, ConversionError> encode(std::uint32_t width, std::uint32_t height,
                                                                 J_COLOR_SPACE input, Preset preset,
                                                                 WriteRows write_rows, DoneReading done_reading) {
  if (auto fits = check_side(width, height); !fits) return std::unexpected(fits.error());
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX];
  int code = 0;
  const bool done = compress(width, height, input, JPEG_QUALITIES[static_cast<std::size_t>(preset)],
                             preset == Preset::Lossless, write_rows, done_reading, &buffer, &size, message, &code);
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

}  // namespace

std::expected<std::vector<std::uint8_t>, ConversionError> encode_jpeg(WorkingImage image, Preset preset) {
  if (image.layout != PixelLayout::RGB8) return std::unexpected(ConversionError::unsupported());
  std::vector<std::uint8_t>& samples = image.samples8();
  return encode(
      image.width, image.height, JCS_RGB, preset, [&](jpeg_compress_struct& cinfo) { write_rgb_rows(cinfo, samples); },
      [&] { std::vector<std::uint8_t>().swap(samples); });
}

std::expected<std::vector<std::uint8_t>, ConversionError> encode_jpeg_planes(YCbCrPlanes planes, Preset preset) {
  // Full chroma cannot be made of halved planes.
  if (preset == Preset::Lossless || planes.width == 0 || planes.height == 0) {
    return std::unexpected(ConversionError::unsupported());
  }
  return encode(
      planes.width, planes.height, JCS_YCbCr, preset, [&](jpeg_compress_struct& cinfo) { write_planes(cinfo, planes); },
      [&] { planes.owner.reset(); });
}

}  // namespace velmarind::engine::raster
