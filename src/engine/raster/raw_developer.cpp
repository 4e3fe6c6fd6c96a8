/*
 * Tries two routes from a RAW path to a DecodedImage. develop_raw runs LibRaw from opening the
 * file to a finished bitmap; if that fails, classify_raw_error reads the failure's text, and an
 * Unsupported verdict hands the same path to use_raw_preview, which scans the whole file for JPEG
 * headers and decodes candidates until one works. The wording of the texts built here therefore
 * decides the route. Failures of size carry a flag instead and end the job without trying a
 * preview. The same MemoryAdmission is passed along both routes.
 */
#include "engine/raster/raw_developer.hpp"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/raster/exif.hpp"
#include "engine/raster/image_error.hpp"
#include "engine/raster/jpeg_reader.hpp"
#include "engine/raster/metadata.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace velmarind::engine::raster {

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- LibRaw glue: its status codes become texts here, once ---------------

struct LibRawRelease {
  void operator()(libraw_data_t* raw) const { libraw_close(raw); }
};
// The finished bitmap is an allocation apart from the LibRaw handle, so closing the handle does
// not free it.
struct MemImageRelease {
  void operator()(libraw_processed_image_t* image) const { libraw_dcraw_clear_mem(image); }
};

struct Development {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  WorkingImage::Samples samples;
  // Counts samples, not bytes, at either depth, so that develop_raw can check it against the
  // sides.
  std::size_t sample_count = 0;
};

// The texts keep LibRaw's own words; a feature LibRaw has no decoder for
// says "unsupported", so that it falls back to the preview like a file
// LibRaw does not know ("Unsupported file format or not RAW file").
std::string development_error(int status) {
  if (status == LIBRAW_NOT_IMPLEMENTED) return fmt::format("LibRaw: unsupported feature ({})", libraw_strerror(status));
  return fmt::format("LibRaw: {}", libraw_strerror(status));
}

// A development that failed: LibRaw's words, or a picture too large to develop.
struct DevelopmentFailure {
  std::string text;
  bool too_large = false;
};

// LibRaw's out-of-memory status is the one status that sets too_large; develop_raw looks at that
// flag before it looks at the text.
std::unexpected<DevelopmentFailure> failure(int status) {
  return std::unexpected(DevelopmentFailure{development_error(status), status == LIBRAW_UNSUFFICIENT_MEMORY});
}

// What LibRaw will hold at once for the file's claimed size: the sensor
// data (one sample a pixel for a colour filter array, at most four
// otherwise) and the developed picture of four 16-bit samples a pixel.
bool fits_the_limit(const libraw_data_t& raw, MemoryAdmission* admission) {
  const auto& sizes = raw.sizes;
  // A 6000×4000 colour filter array needs 48,000,000 bytes for the sensor data and 192,000,000 for
  // the picture.
  const auto sensor = checked_buffer_size(sizes.raw_width, sizes.raw_height, raw.idata.filters != 0 ? 1 : 4, 2,
                                          IMAGE_DECODE_LIMIT, admission);
  const auto picture = checked_buffer_size(sizes.iwidth, sizes.iheight, 4, 2, IMAGE_DECODE_LIMIT, admission);
  // Each buffer may fit alone while the two together do not, hence the combined test; it subtracts
  // rather than adds, so no sum can overflow.
  return sensor && picture && *sensor <= IMAGE_DECODE_LIMIT - *picture;
}

std::expected<Development, DevelopmentFailure> develop_with_libraw(const std::filesystem::path& path, bool sixteen,
                                                                  MemoryAdmission* admission) {
  // The option turns off LibRaw's default data error callback, which prints to stderr. The handle
  // is closed on every return below.
  std::unique_ptr<libraw_data_t, LibRawRelease> raw(libraw_init(LIBRAW_OPIONS_NO_DATAERR_CALLBACK));
  if (!raw) return std::unexpected(DevelopmentFailure{"LibRaw: could not start"});
  if (const int status = libraw_open_file(raw.get(), path.c_str()); status != LIBRAW_SUCCESS) {
    // A file that cannot be opened (removed, locked) is one LibRaw does not
    // know how to decode, whatever the reason.
    if (status == LIBRAW_IO_ERROR || status > 0) {
      // LibRaw's own words for an I/O failure would not be classed as Unsupported. The phrase
      // "know how to decode" is one that classify_raw_error searches for, so it is what leads
      // these failures to the preview; keep the two in step.
      return std::unexpected(DevelopmentFailure{fmt::format(
          "LibRaw does not know how to decode a file it cannot open ({})", libraw_strerror(status))});
    }
    return failure(status);
  }
  // Opening has read the sizes but not yet the sensor data, so this must stay between the open and
  // libraw_unpack, which allocates by those sizes.
  if (!fits_the_limit(*raw, admission)) return std::unexpected(DevelopmentFailure{IMAGE_TOO_LARGE_TEXT, true});
  if (const int status = libraw_unpack(raw.get()); status != LIBRAW_SUCCESS) return failure(status);
  libraw_set_output_bps(raw.get(), sixteen ? 16 : 8);
  if (const int status = libraw_dcraw_process(raw.get()); status != LIBRAW_SUCCESS) return failure(status);
  int status = LIBRAW_SUCCESS;
  std::unique_ptr<libraw_processed_image_t, MemImageRelease> image(libraw_dcraw_make_mem_image(raw.get(), &status));
  // A null picture with a success status would otherwise be reported with the text for success.
  if (!image) return failure(status == LIBRAW_SUCCESS ? LIBRAW_UNSPECIFIED_ERROR : status);
  // LibRaw can also return a JPEG in this structure; the copies below need plain samples of the
  // requested depth.
  if (image->type != LIBRAW_IMAGE_BITMAP || image->bits != (sixteen ? 16 : 8)) {
    return std::unexpected(DevelopmentFailure{"LibRaw: the development gave no bitmap of the asked depth"});
  }

  Development developed;
  developed.width = image->width;
  developed.height = image->height;
  if (sixteen) {
    // data_size is in bytes, so 600 bytes make 300 samples. Copying with memcpy avoids reading the
    // byte array through a 16-bit pointer.
    std::vector<std::uint16_t> samples(image->data_size / 2);
    std::memcpy(samples.data(), image->data, samples.size() * 2);
    developed.sample_count = samples.size();
    developed.samples = std::move(samples);
  } else {
    developed.sample_count = image->data_size;
    developed.samples = std::vector<std::uint8_t>(image->data, image->data + image->data_size);
  }
  return developed;
}

// ---- Previews ---------------------------------------------------------------

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

constexpr std::uint8_t TIFF_LITTLE[] = {0x49, 0x49, 0x2A, 0x00};
constexpr std::uint8_t TIFF_BIG[] = {0x4D, 0x4D, 0x00, 0x2A};
constexpr std::uint8_t CMT1[] = {0x43, 0x4D, 0x54, 0x31};

// The orientation a RAW file records for itself: IFD0 of a TIFF-based file,
// or the TIFF structure right after a "CMT1" box type; none without either.
std::optional<std::uint16_t> raw_file_orientation(std::span<const std::uint8_t> file) {
  if (starts_with(file, TIFF_LITTLE) || starts_with(file, TIFF_BIG)) return read_exif_orientation(file);
  // The box type is searched for through the whole file, without parsing the boxes around it; the
  // first match is used.
  const auto box = std::search(file.begin(), file.end(), std::begin(CMT1), std::end(CMT1));
  if (box == file.end()) return std::nullopt;
  // The 4 skips the box type itself. Offsets inside a TIFF structure count from its own first
  // byte, so the span has to begin exactly there.
  return read_exif_orientation(file.subspan(static_cast<std::size_t>(box - file.begin()) + 4));
}

std::vector<PreviewCandidate> find_candidates(std::span<const std::uint8_t> file) {
  std::vector<PreviewCandidate> candidates;
  // Advances one byte after each hit, not past the JPEG found, so a JPEG nested inside another is
  // a candidate too. In FF FF D8 FF the hit at 0 fails and the one at 1 matches.
  for (std::size_t i = 0; i + 3 <= file.size(); ++i) {
    const auto* hit = static_cast<const std::uint8_t*>(std::memchr(file.data() + i, 0xFF, file.size() - i));
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(hit - file.data());
    if (i + 3 > file.size()) break;
    if (file[i + 1] == 0xD8 && file[i + 2] == 0xFF) {
      if (auto candidate = probe_embedded_jpeg(file, i)) candidates.push_back(*candidate);
    }
  }
  // Largest first, because use_raw_preview stops at the first candidate that decodes. Offsets are
  // distinct, so the order is fully determined.
  std::sort(candidates.begin(), candidates.end(), [](const PreviewCandidate& a, const PreviewCandidate& b) {
    return a.pixels != b.pixels ? a.pixels > b.pixels : a.offset > b.offset;
  });
  return candidates;
}

}  // namespace

ConversionError classify_raw_error(std::string_view text) {
  const std::string lower = platform::lower_case_full(text);
  // The missing first letters let "upported" match both "supported" and "unsupported".
  // "Unsupported file format or not RAW file" gives Unsupported, while "Unspecified error" matches
  // none of the words and gives Corrupt.
  for (const std::string_view word : {"camera", "upported", "know how to decode"}) {
    if (lower.find(word) != std::string::npos) return ConversionError::unsupported();
  }
  return ConversionError::corrupt();
}

std::optional<PreviewCandidate> probe_embedded_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  // The offset must not exceed the size of the bytes, as subspan does not check it.
  const auto size = read_jpeg_size(bytes.subspan(static_cast<std::size_t>(offset)), PREVIEW_DECODE_LIMIT);
  if (!size) return std::nullopt;
  return PreviewCandidate{static_cast<std::uint64_t>(size->width) * size->height, offset};
}

std::expected<DecodedImage, ConversionError> develop_raw(const std::filesystem::path& path, bool keep16,
                                                        MemoryAdmission* admission) {
  auto developed = develop_with_libraw(path, keep16, admission);
  if (!developed) {
    // Tested before the text is classified, since the words of a size failure would otherwise be
    // judged as if they described the file format.
    if (developed.error().too_large) return std::unexpected(ConversionError::failed(IMAGE_TOO_LARGE_TEXT));
    const ConversionError error = classify_raw_error(developed.error().text);
    // The LibRaw handle is already closed here, so its buffers are gone before the whole file is
    // read for the preview.
    if (error.kind() == ConversionError::Kind::Unsupported) return use_raw_preview(path, admission);
    return std::unexpected(error);
  }
  // Both layouts set below mean three samples a pixel: 100×50 must come with exactly 15,000. Any
  // other count would make the layout disagree with the buffer.
  if (developed->sample_count != static_cast<std::size_t>(developed->width) * developed->height * 3) {
    return std::unexpected(ConversionError::corrupt());
  }
  DecodedImage decoded;
  decoded.image.width = developed->width;
  decoded.image.height = developed->height;
  decoded.image.layout = keep16 ? PixelLayout::RGB16 : PixelLayout::RGB8;
  decoded.image.samples = std::move(developed->samples);
  decoded.notes.emplace_back(RAW_DEVELOPED_NOTE);
  return decoded;
}

std::expected<DecodedImage, ConversionError> use_raw_preview(const std::filesystem::path& path,
                                                            MemoryAdmission* admission) {
  const auto file = read_source_bytes(path, admission);
  if (!file) return std::unexpected(ConversionError::unsupported());
  const std::span<const std::uint8_t> bytes(*file);

  for (const PreviewCandidate& candidate : find_candidates(bytes)) {
    // The scan knows where a JPEG starts but not where it ends, so the span runs to the end of the
    // file.
    const auto jpeg = bytes.subspan(static_cast<std::size_t>(candidate.offset));
    auto pixels = read_jpeg(jpeg, PREVIEW_DECODE_LIMIT, admission);
    // A header that probed well may still belong to damaged data; the next smaller candidate is
    // then tried.
    if (!pixels) continue;
    auto image = to_working_image(std::move(*pixels));
    if (!image) continue;

    auto metadata = read_source_metadata(SourceKind::Jpeg, jpeg);
    // Unlike a failed decode, this ends the search: smaller previews are not tried.
    if (!metadata) return std::unexpected(metadata.error());
    DecodedImage decoded;
    decoded.notes.push_back(fmt::format(RAW_PREVIEW_NOTE, image->width, image->height));
    decoded.image = std::move(*image);
    decoded.icc_profile = std::move(metadata->icc_profile);
    decoded.exif = std::move(metadata->exif);
    if (!decoded.exif && bytes.size() >= 4) {
      const auto orientation = raw_file_orientation(bytes);
      // Orientation 1 is the upright default and needs no block; values outside 1 to 8 are
      // undefined in EXIF and are dropped.
      if (orientation && *orientation >= 2 && *orientation <= 8) decoded.exif = build_exif({}, *orientation);
    }
    return decoded;
  }
  return std::unexpected(ConversionError::unsupported());
}

}  // namespace velmarind::engine::raster
