#include "engine/raster/png_reader.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velmarind::engine::raster {

namespace {

// libpng reports through longjmp: everything the jump crosses is plain data
// owned by this struct, so no destructor is skipped.
struct PngRead {
  std::span<const std::uint8_t> bytes;  // the whole file, or what `file` gave last
  std::size_t position = 0;
  // When reading from a file: where `bytes` start in it, and the buffer
  // they lie in (allocated by the caller, so nothing here has a destructor).
  const platform::File* file = nullptr;
  std::uint64_t file_offset = 0;
  std::span<std::uint8_t> buffer;
  std::optional<platform::SystemError>* read_error = nullptr;
  bool ran_out = false;
  bool too_large = false;  // the header claims more than the allocation limit
  char message[256] = {};
};

void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngRead*>(png_get_error_ptr(png));
  std::strncpy(state->message, message == nullptr ? "" : message, sizeof state->message - 1);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The next piece of the file in the buffer; false at its end or on a
// failing read (kept in read_error). Nothing here may unwind: libpng is
// below on the stack.
bool refill(PngRead& state) {
  state.file_offset += state.bytes.size();
  state.position = 0;
  state.bytes = {};
  bool read = false;
  try {
    auto got = state.file->read_up_to_at(state.file_offset, state.buffer);
    if (got) {
      state.bytes = std::span<const std::uint8_t>(state.buffer.data(), *got);
      read = *got != 0;
    } else {
      *state.read_error = got.error();
    }
  } catch (...) {
  }
  return read;
}

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngRead*>(png_get_io_ptr(png));
  while (length != 0) {
    if (state->position == state->bytes.size() && (state->file == nullptr || !refill(*state))) {
      state->ran_out = true;
      png_error(png, "read beyond the end of the data");
    }
    const std::size_t count = std::min(length, state->bytes.size() - state->position);
    std::memcpy(out, state->bytes.data() + state->position, count);
    state->position += count;
    out += count;
    length -= count;
  }
}

// libpng only has texts; the few that mean "not handled" or "too large" are
// known, everything else is damage.
ImageErrorCategory category_of(const PngRead& state) {
  const std::string_view text = state.message;
  if (state.ran_out) return ImageErrorCategory::Io;
  if (state.too_large) return ImageErrorCategory::Limits;
  if (text.find("critical chunk") != std::string_view::npos) return ImageErrorCategory::Unsupported;
  if (text.find("Unknown compression") != std::string_view::npos ||
      text.find("Unknown filter method") != std::string_view::npos ||
      text.find("Unknown interlace") != std::string_view::npos) {
    return ImageErrorCategory::Unsupported;
  }
  if (text.find("out of memory") != std::string_view::npos || text.find("Out of memory") != std::string_view::npos ||
      text.find("exceeds") != std::string_view::npos || text.find("too large") != std::string_view::npos ||
      text.find("limit") != std::string_view::npos) {
    return ImageErrorCategory::Limits;
  }
  return ImageErrorCategory::Decoding;
}

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int channels = 0;
  std::size_t rowbytes = 0;
};

// The part that jumps: header, transforms, rows. Returns false after a libpng
// error (the message is in state). `rows` and `pixels` are allocated by the
// caller between the two calls, so nothing with a destructor lives here.
bool read_header(png_structp png, png_infop info, PngRead& state, Header& header, std::uint64_t max_alloc,
                 MemoryAdmission* admission) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(
                                    std::min<std::uint64_t>(max_alloc, std::numeric_limits<png_alloc_size_t>::max())));
  // libpng allocates the length an ancillary chunk claims before reading it,
  // whatever the limit above says. None but tRNS changes the pixels we ask
  // for (profiles and EXIF are read from the chunks ourselves): the others
  // are skipped unread.
  static constexpr png_byte ignored[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0"
                                        "sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, ignored, static_cast<int>(sizeof ignored / 5));
  png_set_read_fn(png, &state, on_read);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // The decoded size the header claims, told before png_read_update_info
  // allocates rows of that width.
  const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const unsigned colours = (color & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
  if (!checked_buffer_size(png_get_image_width(png, info), png_get_image_height(png, info), colours + (alpha ? 1 : 0),
                           depth == 16 ? 2 : 1, max_alloc, admission)) {
    state.too_large = true;
    std::snprintf(state.message, sizeof state.message, "PNG: the picture exceeds the allocation limit");
    return false;
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_swap(png);  // host order (little-endian) for the uint16 samples
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  header.depth = png_get_bit_depth(png, info);
  header.channels = png_get_channels(png, info);
  header.rowbytes = png_get_rowbytes(png, info);
  return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// What follows the pixels (text, time, IEND) does not change them: a file
// cut short after its image data still decodes.
void read_end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return;
  png_read_end(png, info);
}

DecodedLayout layout_for(int channels, bool sixteen) {
  switch (channels) {
    case 1: return sixteen ? DecodedLayout::Gray16 : DecodedLayout::Gray8;
    case 2: return sixteen ? DecodedLayout::GrayAlpha16 : DecodedLayout::GrayAlpha8;
    case 3: return sixteen ? DecodedLayout::Rgb16 : DecodedLayout::Rgb8;
    default: return sixteen ? DecodedLayout::Rgba16 : DecodedLayout::Rgba8;
  }
}

class PngHandles {
 public:
  PngHandles(PngRead& state)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning)),
        info_(png_ == nullptr ? nullptr : png_create_info_struct(png_)) {}
  PngHandles(const PngHandles&) = delete;
  PngHandles& operator=(const PngHandles&) = delete;
  ~PngHandles() { png_destroy_read_struct(&png_, info_ == nullptr ? nullptr : &info_, nullptr); }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_;
};

std::expected<DecodedPixels, ImageError> read_png(PngRead& state, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission) {
  PngHandles handles(state);
  if (handles.png() == nullptr || handles.info() == nullptr) {
    return std::unexpected(ImageError{ImageErrorCategory::Limits, "PNG: cannot create the reader"});
  }
  if (state.file != nullptr && !refill(state) && state.read_error->has_value()) {
    return std::unexpected(ImageError{ImageErrorCategory::Io, "PNG: the file cannot be read"});
  }
  if (state.bytes.size() < 8 || png_sig_cmp(state.bytes.data(), 0, 8) != 0) {
    return std::unexpected(ImageError{ImageErrorCategory::Decoding, "PNG: not a PNG signature"});
  }
  Header header;
  if (!read_header(handles.png(), handles.info(), state, header, max_alloc, admission)) {
    return std::unexpected(ImageError{category_of(state), state.message});
  }
  const bool sixteen = header.depth == 16;
  const auto size = checked_buffer_size(header.width, header.height, static_cast<unsigned>(header.channels),
                                        sixteen ? 2 : 1, max_alloc, admission);
  if (!size) return std::unexpected(size.error());
  if (header.rowbytes * header.height != *size) {
    return std::unexpected(ImageError{ImageErrorCategory::Decoding, "PNG: unexpected row size"});
  }

  DecodedPixels picture;
  picture.width = header.width;
  picture.height = header.height;
  picture.layout = layout_for(header.channels, sixteen);
  std::vector<png_bytep> rows(header.height);
  auto fill = [&](auto& samples) {
    samples.resize(*size / sizeof(samples[0]));
    auto* base = reinterpret_cast<png_bytep>(samples.data());
    for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = base + header.rowbytes * y;
  };
  bool ok = false;
  if (sixteen) {
    std::vector<std::uint16_t> samples;
    fill(samples);
    ok = read_rows(handles.png(), rows.data());
    picture.samples = std::move(samples);
  } else {
    std::vector<std::uint8_t> samples;
    fill(samples);
    ok = read_rows(handles.png(), rows.data());
    picture.samples = std::move(samples);
  }
  if (!ok) return std::unexpected(ImageError{category_of(state), state.message});
  read_end(handles.png(), handles.info());
  return picture;
}

}  // namespace

std::expected<DecodedPixels, ImageError> read_png(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission) {
  PngRead state;
  state.bytes = bytes;
  return read_png(state, max_alloc, admission);
}

std::expected<DecodedPixels, ImageError> read_png(const platform::File& file, std::uint64_t max_alloc,
                                                  std::optional<platform::SystemError>& read_error,
                                                  MemoryAdmission* admission) {
  // libpng asks for a chunk header, then the chunk's data, a few KiB at a time.
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  PngRead state;
  state.file = &file;
  state.buffer = buffer;
  state.read_error = &read_error;
  read_error.reset();
  return read_png(state, max_alloc, admission);
}

}  // namespace velmarind::engine::raster
