/*
 * Brings a source file of any kind to one DecodedImage. decode_by_kind chooses the path: some
 * kinds work from the file's path or descriptor, the rest from its bytes read whole. Simple image
 * readers meet in decode_read_pixels, which can turn to ffmpeg, while metadata is read separately
 * and joined to the pixels. orient_decoded_image comes last, because it needs both the pixels and
 * the EXIF block. The admission pointer is handed down all the way and may be null.
 */
#include "engine/raster/decode_image.hpp"

#include <utility>

#include "engine/raster/bmp_ico_tga_reader.hpp"
#include "engine/raster/exif.hpp"
#include "engine/raster/gif_reader.hpp"
#include "engine/raster/heif_decoder.hpp"
#include "engine/raster/image_error.hpp"
#include "engine/raster/jpeg_reader.hpp"
#include "engine/raster/metadata.hpp"
#include "engine/raster/png_reader.hpp"
#include "engine/raster/svg_raw.hpp"
#include "engine/raster/tiff_reader.hpp"
#include "engine/raster/webp_decoder.hpp"
#include "engine/universal/decode_with_ffmpeg.hpp"
#include "engine/memory_budget.hpp"
#include "platform/files.hpp"

namespace velmarind::engine::raster {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Reader = std::expected<DecodedPixels, ImageError> (*)(std::span<const std::uint8_t>, std::uint64_t,
                                                             MemoryAdmission*);

// The reader is fixed by the kind; it does not guess from the content.
Reader reader_for(SourceKind kind) {
  // decode_with_reader calls the result without testing it, so a new kind needs either a case here
  // or its own branch in decode_by_kind.
  switch (kind) {
    case SourceKind::Png: return read_png;
    case SourceKind::Jpeg: return read_jpeg;
    case SourceKind::Gif: return read_gif;
    case SourceKind::Bmp: return read_bmp;
    case SourceKind::Ico: return read_ico;
    case SourceKind::Tga: return read_tga;
    case SourceKind::Tiff: return read_tiff;
    default: return nullptr;
  }
}

// The pixels of an image reader, or those of ffmpeg when the reader does
// not handle the variant; the metadata already read stays.
std::expected<DecodedImage, ConversionError> decode_read_pixels(const ToolSearch& tools,
                                                                const std::filesystem::path& path,
                                                                std::expected<DecodedPixels, ImageError> pixels,
                                                                std::optional<Bytes> icc_profile,
                                                                std::optional<Bytes> exif, MemoryAdmission* admission) {
  DecodedImage decoded;
  decoded.icc_profile = std::move(icc_profile);
  decoded.exif = std::move(exif);
  if (pixels) {
    // Taken before the pixels are moved from in the next step.
    const bool hdr = pixels->high_dynamic_range;
    auto image = to_working_image(std::move(*pixels));
    if (!image) return std::unexpected(image.error());
    decoded.image = std::move(*image);
    if (hdr) {
      // Changes the samples in place and asks for the 16-bit ones, so it relies on a high dynamic
      // range picture having a 16-bit layout.
      universal::encode_srgb_colour(decoded.image.samples16(), channel_count(decoded.image.layout));
      decoded.notes.emplace_back(universal::HDR_NOTE);
    }
    return decoded;
  }
  // Only Unsupported earns a second try; an error of any other category is final and ffmpeg is not
  // started.
  if (pixels.error().category != ImageErrorCategory::Unsupported) return std::unexpected(map_image_error(pixels.error()));
  // ffmpeg is given the path, not the bytes, which decode_with_reader has already released.
  auto fallback = universal::decode_with_ffmpeg(tools, path, admission);
  if (!fallback) return std::unexpected(fallback.error());
  // Only the picture and the notes are taken over, so the profile and EXIF set above are not
  // overwritten.
  decoded.image = std::move(fallback->image);
  for (auto& note : fallback->notes) decoded.notes.push_back(std::move(note));
  return decoded;
}

// The reader of the kind on the file's bytes, which are let go as soon as
// it is done with them.
std::expected<DecodedImage, ConversionError> decode_with_reader(const ToolSearch& tools,
                                                                const std::filesystem::path& path, Bytes bytes,
                                                                SourceKind kind, std::optional<Bytes> icc_profile,
                                                                std::optional<Bytes> exif, MemoryAdmission* admission) {
  // The reader sees the bytes through a span, so they must stay in place until it returns.
  auto pixels = reader_for(kind)(bytes, IMAGE_DECODE_LIMIT, admission);
  // Frees the file's memory before the conversion to a working image, or ffmpeg, needs room of its
  // own.
  Bytes().swap(bytes);
  return decode_read_pixels(tools, path, std::move(pixels), std::move(icc_profile), std::move(exif), admission);
}

// A PNG is read through its descriptor as libpng goes, never whole: its
// metadata from the chunk headers first, then the pixels.
std::expected<DecodedImage, ConversionError> decode_png_file(const ToolSearch& tools,
                                                             const std::filesystem::path& path,
                                                             MemoryAdmission* admission) {
  auto file = platform::open_for_reading(path);
  if (!file) return std::unexpected(ConversionError::io(file.error()));
  // Both passes use the same open file. A fault in the metadata ends the decode before any pixels
  // are read.
  auto metadata = read_png_metadata(*file);
  if (!metadata) return std::unexpected(metadata.error());
  std::optional<platform::SystemError> read_error;
  auto pixels = read_png(*file, IMAGE_DECODE_LIMIT, read_error, admission);
  // Must be looked at before pixels: a failed read of the file is an Io error, and passing it on
  // as an image error could report the wrong cause or start ffmpeg for nothing.
  if (read_error) return std::unexpected(ConversionError::io(*read_error));
  return decode_read_pixels(tools, path, std::move(pixels), std::move(metadata->icc_profile),
                            std::move(metadata->exif), admission);
}

std::expected<DecodedImage, ConversionError> decode_by_kind(const ToolSearch& tools, const std::filesystem::path& path,
                                                            SourceKind kind, bool keep16, MemoryAdmission* admission) {
  // These kinds return before read_source_bytes, so their files are not loaded whole by this
  // function.
  switch (kind) {
    case SourceKind::Svg: return rasterise_svg(path, admission);
    case SourceKind::CameraRaw: return develop_raw(path, keep16, admission);
    case SourceKind::Unknown: return universal::decode_with_ffmpeg(tools, path, admission);
    case SourceKind::Png: return decode_png_file(tools, path, admission);
    default: break;
  }
  auto bytes = read_source_bytes(path, admission);
  if (!bytes) return std::unexpected(ConversionError::io(bytes.error()));
  switch (kind) {
    case SourceKind::Heif:
    case SourceKind::Avif:
      // No separate metadata step is needed here, and the result goes back without a fallback to
      // ffmpeg.
      return decode_heif(*bytes, admission);
    case SourceKind::Webp: {
      // Read first, so that broken metadata is reported without the cost of decoding. WEBP has no
      // fallback to ffmpeg either.
      auto metadata = read_source_metadata(kind, *bytes);
      if (!metadata) return std::unexpected(metadata.error());
      auto decoded = decode_webp(*bytes, IMAGE_DECODE_LIMIT, admission);
      if (!decoded) return decoded;
      decoded->icc_profile = std::move(metadata->icc_profile);
      decoded->exif = std::move(metadata->exif);
      return decoded;
    }
    case SourceKind::Tiff: {
      // Read from the path, not from the bytes in memory, and with no error to test: this step
      // cannot end the decode by a returned failure.
      TiffMetadata metadata = read_tiff_metadata(path);
      return decode_with_reader(tools, path, std::move(*bytes), kind, std::move(metadata.icc_profile),
                                std::move(metadata.exif), admission);
    }
    default: {
      // JPEG, GIF, BMP, ICO and TGA come here. The metadata has to be read before the bytes are
      // moved into decode_with_reader.
      auto metadata = read_source_metadata(kind, *bytes);
      if (!metadata) return std::unexpected(metadata.error());
      return decode_with_reader(tools, path, std::move(*bytes), kind, std::move(metadata->icc_profile),
                                std::move(metadata->exif), admission);
    }
  }
}

// samples must be the image's own vector: its contents and the image's size are replaced together,
// so that they keep matching. Orientations 5 to 8 exchange the sides, so 4000 × 3000 under
// orientation 6 becomes 3000 × 4000.
template <class Sample>
void turn(WorkingImage& image, std::vector<Sample>& samples, std::uint16_t orientation) {
  auto turned = [&] {
    // Decided at compile time, so each instantiation contains only the call that fits its sample
    // type.
    if constexpr (sizeof(Sample) == 1) {
      return apply_orientation_8(samples, image.width, image.height, channel_count(image.layout), orientation);
    } else {
      return apply_orientation_16(samples, image.width, image.height, channel_count(image.layout), orientation);
    }
  }();
  samples = std::move(turned.samples);
  image.width = turned.width;
  image.height = turned.height;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, platform::SystemError> read_source_bytes(const std::filesystem::path& path,
                                                                                 MemoryAdmission* admission) {
  auto status = platform::read_metadata(path);
  // Only a regular file has a size to rely on. When the status cannot be read, nothing is admitted
  // and the read below reports the error.
  if (admission != nullptr && status && status->is_regular) admission->admit_source_bytes_blocking(status->size);
  return platform::read_file(path);
}

void orient_decoded_image(DecodedImage& decoded, SourceKind kind) {
  if (!decoded.exif) return;
  Bytes& block = *decoded.exif;
  // Read before the block is changed below, where the value is overwritten.
  const std::uint16_t orientation = read_exif_orientation(block);
  // 1 already means upright, and values outside 1 to 8 have no meaning in EXIF, so neither turns
  // the picture.
  if (kind != SourceKind::Heif && kind != SourceKind::Avif && orientation >= 2 && orientation <= 8) {
    WorkingImage& image = decoded.image;
    if (is_16_bit(image.layout)) {
      turn(image, image.samples16(), orientation);
    } else {
      turn(image, image.samples8(), orientation);
    }
  }
  // Reached for Heif and Avif as well: their pixels are upright already, and a viewer that still
  // found the old value would turn them again.
  const auto directory = read_exif_ifd0(block);
  if (!directory) return;
  for (const ExifEntry& entry : directory->entries) {
    if (entry.tag != EXIF_ORIENTATION_TAG || entry.type != EXIF_TYPE_SHORT) continue;
    // Both bytes must lie inside the block. In a block of 100 bytes, position 98 is still written,
    // while 99 leaves the block as it is.
    if (entry.value_position + 2 > block.size()) return;
    const auto at = static_cast<std::size_t>(entry.value_position);
    // The SHORT value 1 is stored as 01 00 in a little-endian block and as 00 01 in a big-endian
    // one.
    block[at] = directory->little_endian ? 1 : 0;
    block[at + 1] = directory->little_endian ? 0 : 1;
    return;
  }
}

std::expected<DecodedImage, ConversionError> decode_image(const std::filesystem::path& path, SourceKind kind,
                                                          bool keep16) {
  // No admission is passed, so the default null applies and nothing is counted against a budget.
  return decode_image(ToolSearch::system(), path, kind, keep16);
}

std::expected<DecodedImage, ConversionError> decode_image(const ToolSearch& tools, const std::filesystem::path& path,
                                                          SourceKind kind, bool keep16, MemoryAdmission* admission) {
  auto decoded = decode_by_kind(tools, path, kind, keep16, admission);
  // Runs once for each successful decode, whichever branch made it; an error is passed on
  // untouched.
  if (decoded) orient_decoded_image(*decoded, kind);
  return decoded;
}

}  // namespace velmarind::engine::raster
