/*
 * Turns the bytes of a HEIF-family file into pixels in two ways that share one opening step.
 * open_primary parses the container, refuses an oversized picture from its stated size and hands
 * on context and handle as one owner. decode_heif then has libheif decode to interleaved RGB or
 * RGBA and copies the rows into a vector, while decode_heif_planes keeps libheif's own 4:2:0
 * planes alive and points into them, answering with an empty optional when the picture does not
 * fit that form. Both read the colour profile and Exif from the handle at the end, so the input
 * bytes and the opened context must last until then.
 */
#include "engine/raster/heif_decoder.hpp"

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "engine/raster/image_error.hpp"
#include "platform/memory.hpp"

namespace velmarind::engine::raster {

namespace {

struct ContextFree {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
  void operator()(heif_image* image) const { heif_image_release(image); }
};

// heif_init and heif_deinit are reference-counted by the library.
class LibraryUse {
 public:
  LibraryUse() { heif_init(nullptr); }
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;
  ~LibraryUse() { heif_deinit(); }
};

// None stands both for a file without a raw profile and for one whose profile cannot be read: the
// picture is still decoded, just without it. The size is asked first because libheif fills a
// buffer that the caller has already sized.
std::optional<std::vector<std::uint8_t>> icc_profile_of(const heif_image_handle* handle) {
  const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> profile(size);
  if (heif_image_handle_get_raw_color_profile(handle, profile.data()).code != heif_error_Ok) return std::nullopt;
  return profile;
}

// The first Exif block whose leading big-endian offset points inside it:
// the TIFF structure starts 4 bytes past that offset.
std::optional<std::vector<std::uint8_t>> exif_of(const heif_image_handle* handle) {
  std::array<heif_item_id, HEIF_EXIF_BLOCKS_MAX> ids{};
  const int count = heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", ids.data(), HEIF_EXIF_BLOCKS_MAX);
  // A block that is empty, unreadable or badly offset is skipped rather than ending the search, so
  // a later one can still be used.
  for (int i = 0; i < std::min(count, HEIF_EXIF_BLOCKS_MAX); ++i) {
    const std::size_t size = heif_image_handle_get_metadata_size(handle, ids[i]);
    if (size == 0) continue;
    std::vector<std::uint8_t> block(size);
    if (heif_image_handle_get_metadata(handle, ids[i], block.data()).code != heif_error_Ok) continue;
    // The offset itself takes four bytes, so a block this short has nothing after it, and block[0]
    // to block[3] could not all be read from a shorter one.
    if (block.size() <= 4) continue;
    // Held in 64 bits so that offset + 4 below cannot wrap, even for FF FF FF FF. Leading bytes 00
    // 00 00 06 give offset 6, and the copy then starts at byte 10.
    const std::uint64_t offset = (std::uint64_t{block[0]} << 24) | (std::uint64_t{block[1]} << 16) |
                                 (std::uint64_t{block[2]} << 8) | block[3];
    if (block.size() < offset + 4) continue;
    return std::vector<std::uint8_t>(block.begin() + static_cast<std::ptrdiff_t>(offset + 4), block.end());
  }
  return std::nullopt;
}

// Far beyond any side that the decoded-size rule lets through.
constexpr int HEIF_SIDE_LIMIT = 1 << 30;

}  // namespace

std::uint16_t scale_heif_sample(std::uint16_t value, unsigned depth) {
  depth = std::clamp(depth, 1U, 16U);  // a depth libheif cannot report sensibly scales nothing
  // m is the largest sample of this depth, and adding m / 2 rounds to nearest. At depth 10, m is
  // 1023: 512 becomes (33553920 + 511) / 1023 = 32800, and 1023 becomes 65535. At depth 16 values
  // come out unchanged, and the largest sum, 65535 × 65535 + 32767, still fits in 32 bits.
  const std::uint32_t m = (std::uint32_t{1} << depth) - 1;
  return static_cast<std::uint16_t>((std::min<std::uint32_t>(value, m) * 65535U + m / 2) / m);
}

namespace {

// Members are destroyed in reverse order, so the handle is released before the context it came
// from. The context reads the caller's bytes in place, so those must outlive this object.
struct OpenedHeif {
  std::unique_ptr<heif_context, ContextFree> context;
  std::unique_ptr<heif_image_handle, HandleRelease> handle;
  std::uint8_t depth = 8;
  bool alpha = false;
};

// The primary image's handle, once the size the file states for it passes
// the decoded-size rule (and is admitted), before libheif allocates it.
std::expected<OpenedHeif, ConversionError> open_primary(std::span<const std::uint8_t> bytes, MemoryAdmission* admission) {
  OpenedHeif opened;
  opened.context.reset(heif_context_alloc());
  if (opened.context == nullptr) return std::unexpected(ConversionError::corrupt());
  // libheif's own bound (32768 px per side) would refuse, as damage, wide
  // pictures that fit in memory: the decoded-size rule decides instead.
  heif_context_set_maximum_image_size_limit(opened.context.get(), HEIF_SIDE_LIMIT);
  // No copy of the file is made here: the context goes on reading from bytes during the later
  // decode and metadata calls.
  if (heif_context_read_from_memory_without_copy(opened.context.get(), bytes.data(), bytes.size(), nullptr).code !=
      heif_error_Ok) {
    return std::unexpected(ConversionError::corrupt());
  }
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(opened.context.get(), &raw_handle).code != heif_error_Ok ||
      raw_handle == nullptr) {
    return std::unexpected(ConversionError::corrupt());
  }
  opened.handle.reset(raw_handle);
  heif_image_handle* handle = opened.handle.get();
  opened.depth = static_cast<std::uint8_t>(heif_image_handle_get_luma_bits_per_pixel(handle));
  opened.alpha = heif_image_handle_has_alpha_channel(handle) != 0;

  // The handle states the stored picture's size, which with rotation and
  // cropping need not be the decoded one: enough to refuse a picture too
  // large to hold, but the rows and their size come from the decoded plane.
  const auto claimed_width = static_cast<std::uint64_t>(std::max(heif_image_handle_get_width(handle), 0));
  const auto claimed_height = static_cast<std::uint64_t>(std::max(heif_image_handle_get_height(handle), 0));
  // The sample layout matches what decode_heif will ask for: 4000 × 3000 at 10 bits without alpha
  // is counted as 4000 × 3000 × 3 × 2 = 72000000 bytes.
  if (!checked_buffer_size(claimed_width, claimed_height, opened.alpha ? 4 : 3, opened.depth > 8 ? 2 : 1,
                           IMAGE_DECODE_LIMIT, admission)) {
    return std::unexpected(ConversionError::failed(IMAGE_TOO_LARGE_TEXT));
  }
  return opened;
}

// Whether YCbCr values under this colour description read as JPEG's: full
// range with the BT.601 matrix. Without one libheif reads them so itself.
bool reads_as_jpeg(const heif_color_profile_nclx* nclx) {
  if (nclx == nullptr) return true;
  const bool bt601 = nclx->matrix_coefficients == heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G ||
                     nclx->matrix_coefficients == heif_matrix_coefficients_ITU_R_BT_601_6;
  return bt601 && nclx->full_range_flag != 0;
}

// Lets one test serve both the handle and the decoded image, whose getters differ only in the
// owner they take. A getter that fails counts as no description, which reads_as_jpeg accepts. The
// profile belongs to the caller, so it is freed here once tested.
template <class Owner, class Get>
bool nclx_reads_as_jpeg(const Owner* owner, Get get) {
  heif_color_profile_nclx* nclx = nullptr;
  if (get(owner, &nclx).code != heif_error_Ok) nclx = nullptr;
  const bool fits = reads_as_jpeg(nclx);
  if (nclx != nullptr) heif_nclx_color_profile_free(nclx);
  return fits;
}

// A decoded picture and the library reference it was decoded under, let go
// together (the image first).
struct HeldImage {
  LibraryUse library;
  std::unique_ptr<heif_image, ImageRelease> image;
};

}  // namespace

std::expected<DecodedImage, ConversionError> decode_heif(std::span<const std::uint8_t> bytes, MemoryAdmission* admission) {
  auto opened = open_primary(bytes, admission);
  if (!opened) return std::unexpected(opened.error());
  heif_image_handle* handle = opened->handle.get();
  const bool alpha = opened->alpha;
  const std::uint8_t depth = opened->depth;
  const bool sixteen = depth > 8;
  const std::size_t channels = alpha ? 4 : 3;
  const std::size_t sample_bytes = sixteen ? 2 : 1;

  // Declared before the image so that it is destroyed after it: the library reference must outlast
  // the picture on every return path.
  const LibraryUse library;
  const heif_chroma chroma = sixteen ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                     : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* raw_image = nullptr;
  if (heif_decode_image(handle, &raw_image, heif_colorspace_RGB, chroma, nullptr).code != heif_error_Ok ||
      raw_image == nullptr) {
    return std::unexpected(ConversionError::corrupt());
  }
  std::unique_ptr<heif_image, ImageRelease> image(raw_image);

  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int plane_width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int plane_height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (plane == nullptr || stride <= 0 || plane_width <= 0 || plane_height <= 0) {
    return std::unexpected(ConversionError::corrupt());
  }
  const auto width = static_cast<std::uint32_t>(plane_width);
  const auto height = static_cast<std::uint32_t>(plane_height);
  // The size is checked again because rotation or cropping may have made the decoded picture
  // differ from the claimed one. This is the size the copy below is allocated from.
  if (!checked_buffer_size(width, height, channels, sample_bytes, IMAGE_DECODE_LIMIT, admission)) {
    return std::unexpected(ConversionError::failed(IMAGE_TOO_LARGE_TEXT));
  }
  // The stride may be longer than row_bytes when rows are padded: a 5-pixel RGB row holds 15 bytes
  // but may sit 16 apart. Offsets into the plane use the stride, and only row_bytes of each row
  // are copied.
  const std::size_t plane_size = static_cast<std::size_t>(stride) * height;
  const std::size_t row_samples = static_cast<std::size_t>(width) * channels;
  const std::size_t row_bytes = row_samples * sample_bytes;

  DecodedImage decoded;
  decoded.image.width = width;
  decoded.image.height = height;
  decoded.image.layout = sixteen ? (alpha ? PixelLayout::RGBA16 : PixelLayout::RGB16)
                                 : (alpha ? PixelLayout::RGBA8 : PixelLayout::RGB8);
  // libheif's plane is given back row by row as it is copied, and let go
  // once copied: the plane and the copy never take their whole sizes at once.
  platform::ReadFront front(plane, plane_size);
  if (!sixteen) {
    std::vector<std::uint8_t> samples;
    // Reserving without resizing matters here: a resize would write zeros over the whole copy
    // while the whole plane is still held.
    samples.reserve(row_samples * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::size_t start = static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      // plane_size is stride × height, so this fails when the stride is shorter than a row, at the
      // latest on the last row, before anything past the plane is read.
      if (start + row_bytes > plane_size) return std::unexpected(ConversionError::corrupt());
      samples.insert(samples.end(), plane + start, plane + start + row_bytes);
      // Called only after the row has been copied, because bytes before this point may be gone
      // afterwards. Rows must therefore be taken from top to bottom, once each.
      front.read_up_to(start + static_cast<std::size_t>(stride));
    }
    decoded.image.samples = std::move(samples);
  } else {
    std::vector<std::uint16_t> samples;
    samples.reserve(row_samples * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::size_t start = static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      if (start + row_bytes > plane_size) return std::unexpected(ConversionError::corrupt());
      const std::uint8_t* row = plane + start;
      for (std::size_t i = 0; i < row_samples; ++i) {
        // The requested chroma is little-endian, so the low byte comes first whatever the
        // machine's own order: bytes 34 02 give 0x0234, or 564.
        const auto v = static_cast<std::uint16_t>(row[2 * i] | (row[2 * i + 1] << 8));
        samples.push_back(scale_heif_sample(v, depth));
      }
      front.read_up_to(start + static_cast<std::size_t>(stride));
    }
    decoded.image.samples = std::move(samples);
  }
  // The decoded picture is let go before the metadata vectors are allocated. The handle belongs to
  // opened, not to the image, so it can still be read below.
  image.reset();

  decoded.icc_profile = icc_profile_of(handle);
  decoded.exif = exif_of(handle);
  return decoded;
}

std::expected<std::optional<HeifPlanes>, ConversionError> decode_heif_planes(std::span<const std::uint8_t> bytes,
                                                                             MemoryAdmission* admission) {
  auto opened = open_primary(bytes, admission);
  if (!opened) return std::unexpected(opened.error());
  heif_image_handle* handle = opened->handle.get();
  // Chroma depth is tested separately because it can differ from luma's. These tests need only the
  // handle, so an unsuitable picture is turned away before the cost of decoding it.
  if (opened->alpha || opened->depth > 8 || heif_image_handle_get_chroma_bits_per_pixel(handle) > 8 ||
      !nclx_reads_as_jpeg(handle, heif_image_handle_get_nclx_color_profile)) {
    return std::nullopt;
  }

  // Shared ownership lets the result carry the picture out of this call. Building it before the
  // decode also takes the library reference first.
  auto held = std::make_shared<HeldImage>();
  heif_image* raw_image = nullptr;
  if (heif_decode_image(handle, &raw_image, heif_colorspace_YCbCr, heif_chroma_420, nullptr).code !=
          heif_error_Ok ||
      raw_image == nullptr) {
    return std::unexpected(ConversionError::corrupt());
  }
  held->image.reset(raw_image);
  const heif_image* image = held->image.get();
  // The decoded image is tested in its own right, since its format and colour description need not
  // be those the handle stated.
  if (heif_image_get_colorspace(image) != heif_colorspace_YCbCr || heif_image_get_chroma_format(image) != heif_chroma_420 ||
      !nclx_reads_as_jpeg(image, heif_image_get_nclx_color_profile)) {
    return std::nullopt;
  }
  HeifPlanes result;
  YCbCrPlanes& planes = result.planes;
  const int width = heif_image_get_width(image, heif_channel_Y);
  const int height = heif_image_get_height(image, heif_channel_Y);
  if (width <= 0 || height <= 0) return std::unexpected(ConversionError::corrupt());
  planes.width = static_cast<std::uint32_t>(width);
  planes.height = static_cast<std::uint32_t>(height);
  const std::array channels = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < 3; ++c) {
    int stride = 0;
    // This points into libheif's memory and copies nothing, so the rows are valid only while held
    // lives.
    planes.rows[c] = heif_image_get_plane_readonly(image, channels[c], &stride);
    // Anything but whole 8-bit planes of the halved size is left to decode_heif.
    if (planes.rows[c] == nullptr || heif_image_get_bits_per_pixel_range(image, channels[c]) != 8 ||
        heif_image_get_width(image, channels[c]) != static_cast<int>(planes.width_of(c)) ||
        heif_image_get_height(image, channels[c]) != static_cast<int>(planes.height_of(c)) ||
        stride < static_cast<int>(planes.width_of(c))) {
      return std::nullopt;
    }
    planes.strides[c] = static_cast<std::size_t>(stride);
  }
  // From here the planes keep the image alive: the row pointers must not be used once the last
  // copy of owner is gone.
  planes.owner = std::move(held);
  result.icc_profile = icc_profile_of(handle);
  result.exif = exif_of(handle);
  return result;
}

}  // namespace velmarind::engine::raster
