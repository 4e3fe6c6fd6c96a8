#include "engine/raster/jpeg_reader.hpp"

#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <vector>

namespace velmarind::engine::raster {

namespace {

// libjpeg reports through error_exit, which jumps back here: everything the
// jump crosses is plain data, so no destructor is skipped.
struct JpegErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  int code = 0;
  char message[JMSG_LENGTH_MAX] = {};
  bool header_read = false;
};

void on_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  errors->code = cinfo->err->msg_code;
  cinfo->err->format_message(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// libjpeg only warns when the data runs out or the scan is damaged, and then
// fills the rest of the picture with grey: those warnings end the decode as
// damage. Other warnings and trace messages are let pass, and so are stray
// bytes between the header's segments, which touch no pixel (other readers
// show such a file whole).
void on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA:
      if (!reinterpret_cast<JpegErrors*>(cinfo->err)->header_read) break;
      on_error_exit(cinfo);
      break;
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
      on_error_exit(cinfo);
      break;
    default:
      break;
  }
}

ImageError error_of(const JpegErrors& errors) {
  switch (errors.code) {
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
      return {ImageErrorCategory::Limits, errors.message};
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_CCIR601_NOTIMPL:
    case JERR_FRACT_SAMPLE_NOTIMPL:
      return {ImageErrorCategory::Unsupported, errors.message};
    default:
      return {ImageErrorCategory::Decoding, errors.message};
  }
}

// The file's bytes, and after them an end marker supplied once when the
// file lacks its own; asked for more after that, libjpeg's end-of-data
// warning, which is damage. A file whose last scan is whole then decodes as
// if it ended properly, while one cut inside a scan still runs out of data
// there.
struct EndingSource {
  jpeg_source_mgr manager{};
  bool end_supplied = false;
};

constexpr JOCTET END_MARKER[2] = {0xFF, JPEG_EOI};

void source_nothing(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<EndingSource*>(cinfo->src);
  // The arithmetic decoder takes a marker met too early as zeros without a
  // word: a file of that kind that runs out stays damaged, as before.
  if (source->end_supplied || cinfo->arith_code) WARNMS(cinfo, JWRN_JPEG_EOF);
  source->end_supplied = true;
  source->manager.next_input_byte = END_MARKER;
  source->manager.bytes_in_buffer = sizeof END_MARKER;
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  auto& manager = cinfo->src;
  if (count <= 0) return;
  while (static_cast<std::size_t>(count) > manager->bytes_in_buffer) {
    count -= static_cast<long>(manager->bytes_in_buffer);
    (void)source_fill(cinfo);
  }
  manager->next_input_byte += count;
  manager->bytes_in_buffer -= static_cast<std::size_t>(count);
}

// A progressive file without its end marker may have been cut after a scan:
// it is whole only when every coefficient of every component has come in
// at full precision.
bool every_coefficient_complete(const jpeg_decompress_struct& cinfo) {
  if (cinfo.progressive_mode == 0 || cinfo.coef_bits == nullptr) return true;
  for (int c = 0; c < cinfo.num_components; ++c) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (cinfo.coef_bits[c][k] != 0) return false;
    }
  }
  return true;
}

class Decompressor {
 public:
  Decompressor(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc) {
    cinfo_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = on_error_exit;
    errors_.manager.emit_message = on_message;
    bytes_ = bytes;
    max_alloc_ = max_alloc;
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  ~Decompressor() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  // Creates the decompressor and reads the headers; false after an error.
  bool start() {
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.mem->max_memory_to_use =
        static_cast<long>(std::min<std::uint64_t>(max_alloc_, std::numeric_limits<long>::max()));
    source_.manager.init_source = source_nothing;
    source_.manager.fill_input_buffer = source_fill;
    source_.manager.skip_input_data = source_skip;
    source_.manager.resync_to_restart = jpeg_resync_to_restart;
    source_.manager.term_source = source_nothing;
    source_.manager.next_input_byte = bytes_.data();
    source_.manager.bytes_in_buffer = bytes_.size();
    cinfo_.src = &source_.manager;
    jpeg_read_header(&cinfo_, TRUE);
    errors_.header_read = true;
    switch (cinfo_.jpeg_color_space) {
      case JCS_GRAYSCALE: cinfo_.out_color_space = JCS_GRAYSCALE; break;
      case JCS_CMYK:
      case JCS_YCCK: cinfo_.out_color_space = JCS_CMYK; break;
      default: cinfo_.out_color_space = JCS_RGB; break;
    }
    jpeg_calc_output_dimensions(&cinfo_);
    return true;
  }

  // Makes the decompressor's own buffers (a progressive file's whole-image
  // coefficients among them, within the allocation limit); false after an error.
  bool begin() {
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    // A progressive file is read whole by now, so its coefficients tell.
    if (source_.end_supplied && !every_coefficient_complete(cinfo_)) {
      errors_.code = JWRN_JPEG_EOF;
      std::snprintf(errors_.message, sizeof errors_.message,
                    "progressive JPEG ends after an early scan: its last scans are missing");
      return false;
    }
    return true;
  }

  // Decodes every row into `out`, sized by the caller; false after an error.
  bool decode(std::uint8_t* out) {
    if (setjmp(errors_.jump)) return false;
    const std::size_t stride = static_cast<std::size_t>(cinfo_.output_width) * cinfo_.output_components;
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW row = out + stride * cinfo_.output_scanline;
      jpeg_read_scanlines(&cinfo_, &row, 1);
    }
    jpeg_finish_decompress(&cinfo_);
    return true;
  }

  jpeg_decompress_struct& cinfo() { return cinfo_; }
  ImageError error() const { return error_of(errors_); }

 private:
  jpeg_decompress_struct cinfo_{};
  JpegErrors errors_;
  EndingSource source_;
  std::span<const std::uint8_t> bytes_;
  std::uint64_t max_alloc_ = 0;
  bool created_ = false;
};

// Adobe writes CMYK inverted (0 = full ink); other writers do not.
std::vector<std::uint8_t> cmyk_to_rgb(const std::vector<std::uint8_t>& cmyk, bool inverted) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(cmyk.size() / 4 * 3);
  for (std::size_t i = 0; i + 4 <= cmyk.size(); i += 4) {
    const unsigned k = inverted ? cmyk[i + 3] : 255U - cmyk[i + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned v = inverted ? cmyk[i + c] : 255U - cmyk[i + c];
      rgb.push_back(static_cast<std::uint8_t>((v * k + 127) / 255));
    }
  }
  return rgb;
}

}  // namespace

std::expected<JpegSize, ImageError> read_jpeg_size(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc) {
  Decompressor jpeg(bytes, max_alloc);
  if (!jpeg.start()) return std::unexpected(jpeg.error());
  return JpegSize{jpeg.cinfo().image_width, jpeg.cinfo().image_height};
}

std::expected<DecodedPixels, ImageError> read_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                   MemoryAdmission* admission) {
  Decompressor jpeg(bytes, max_alloc);
  if (!jpeg.start()) return std::unexpected(jpeg.error());
  auto& cinfo = jpeg.cinfo();
  const auto size = checked_buffer_size(cinfo.output_width, cinfo.output_height,
                                        static_cast<unsigned>(cinfo.output_components), 1, max_alloc, admission);
  if (!size) return std::unexpected(size.error());
  // libjpeg's own buffers and our picture share the limit: it refuses what
  // it cannot hold before the picture is allocated.
  cinfo.mem->max_memory_to_use = static_cast<long>(
      std::min<std::uint64_t>(max_alloc - *size, std::numeric_limits<long>::max()));
  if (!jpeg.begin()) return std::unexpected(jpeg.error());
  std::vector<std::uint8_t> samples(*size);
  if (!jpeg.decode(samples.data())) return std::unexpected(jpeg.error());

  DecodedPixels picture;
  picture.width = cinfo.output_width;
  picture.height = cinfo.output_height;
  if (cinfo.out_color_space == JCS_GRAYSCALE) {
    picture.layout = DecodedLayout::Gray8;
    picture.samples = std::move(samples);
  } else if (cinfo.out_color_space == JCS_CMYK) {
    picture.layout = DecodedLayout::Rgb8;
    picture.samples = cmyk_to_rgb(samples, cinfo.saw_Adobe_marker != 0);
  } else {
    picture.layout = DecodedLayout::Rgb8;
    picture.samples = std::move(samples);
  }
  return picture;
}

}  // namespace velmarind::engine::raster
