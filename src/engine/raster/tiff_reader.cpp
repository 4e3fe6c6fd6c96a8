/*
 * Decodes the first directory of a TIFF held in memory into packed samples, and separately
 * collects the colour profile and basic tags of a TIFF on disk. The pixel path opens libtiff over
 * callbacks that walk a byte span, reads the directory's shape, and picks one of three readers:
 * LogLuv, direct sample copying, or libtiff's RGBA conversion. Each open has its own message
 * store, and the first error libtiff reports there decides the category of many failures. Picture
 * buffers are sized through checked_buffer_size before they are allocated, so the limit applies
 * before decoding starts.
 */
#include "engine/raster/tiff_reader.hpp"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "engine/raster/exif.hpp"
#include "platform/text.hpp"

namespace velmarind::engine::raster {

namespace {

// The handle libtiff passes back to the callbacks below. It only borrows the bytes, so the span's
// owner and this object must both outlive the TIFF handle.
struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  toff_t position = 0;
};

// Returns fewer bytes than asked at the end and 0 beyond it: with 100 bytes and position 90, a
// request for 20 yields 10. The position test comes first because the sizes are unsigned, and
// subtracting a larger position would wrap to a huge count.
tmsize_t on_read(thandle_t handle, void* out, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (size <= 0 || file->position >= file->bytes.size()) return 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file->bytes.size() - file->position);
  std::memcpy(out, file->bytes.data() + file->position, n);
  file->position += n;
  return static_cast<tmsize_t>(n);
}
// Reports failure for any write; the source is read-only.
tmsize_t on_write(thandle_t, void*, tmsize_t) { return -1; }
// SEEK_SET keeps a base of 0. The offset is unsigned, so a negative one arrives as a huge value
// and wraps back to the right place when added. The result is not clamped: a position past the end
// is accepted here, and on_read answers it with 0 bytes.
toff_t on_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = file->position;
  if (whence == SEEK_END) base = file->bytes.size();
  file->position = base + offset;
  return file->position;
}
// Nothing to release, since the bytes belong to the caller; 0 means success.
int on_close(thandle_t) { return 0; }
toff_t on_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
// Returning 0 tells libtiff that the source cannot be mapped, so it goes through on_read instead.
int on_map(thandle_t, void**, toff_t*) { return 0; }
void on_unmap(thandle_t, void*, toff_t) {}

// Per-handle messages, so that concurrent decodes do not share a handler.
struct Messages {
  // Only the first message is kept, because error_from classifies by it and later ones are often
  // consequences of it.
  std::string first_error;
};
// The user pointer is the Messages object registered in options_for. Text longer than 511
// characters is cut by vsnprintf, and the module name is put in front, so error_from searches that
// prefix too.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* messages = static_cast<Messages*>(user);
  if (messages != nullptr && messages->first_error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages->first_error = std::string(module == nullptr ? "" : module) + ": " + text;
  }
  return 1;  // handled: the global handler stays silent
}
// Warnings are dropped: returning 1 marks them as handled, so they neither reach the global
// handler nor influence error_from.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closing may still call on_close and the error handler, so the objects behind them have to be
// alive when this runs.
struct TiffClose {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Returns null when libtiff cannot allocate the options. The handlers keep the address of
// messages, which therefore must outlive every TIFF opened with the result.
std::unique_ptr<TIFFOpenOptions, OptionsFree> options_for(Messages& messages, std::uint64_t max_alloc) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (options == nullptr) return options;
  // The limit is clipped before the cast because tmsize_t is signed; a larger unsigned value would
  // turn negative.
  TIFFOpenOptionsSetMaxSingleMemAlloc(
      options.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(max_alloc, std::numeric_limits<tmsize_t>::max())));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, nullptr);
  return options;
}

// Plain case-sensitive substring search, which is why error_from lists both "unsupported" and
// "Unsupported".
bool says_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// libtiff's first message decides: a limit reached, a feature this build of
// libtiff does not implement (never damage: ffmpeg may read it), or damage.
ImageError error_from(const Messages& messages, std::string_view fallback) {
  // The fallback is used only when libtiff reported nothing. Limit phrases are tested before
  // unsupported ones, so a message containing both counts as Limits.
  const std::string& text = messages.first_error.empty() ? std::string(fallback) : messages.first_error;
  if (says_any(text, {"Memory allocation of", "max_single_mem_alloc", "Out of memory", "No space"})) {
    return {ImageErrorCategory::Limits, text};
  }
  if (says_any(text, {"not implemented", "not supported", "not configured", "Sorry", "unsupported", "Unsupported"})) {
    return {ImageErrorCategory::Unsupported, text};
  }
  return {ImageErrorCategory::Decoding, text};
}

// For refusals decided here rather than taken from a libtiff message.
std::unexpected<ImageError> unsupported(std::string_view text) {
  return std::unexpected(ImageError{ImageErrorCategory::Unsupported, std::string(text)});
}

struct Shape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 1;
  std::uint16_t samples_per_pixel = 1;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
};

// Missing width or height stays 0, which read_tiff rejects. The other tags fall back to libtiff's
// defaults. Photometric has no default, so it is inferred from the sample count: three or more
// samples mean RGB, fewer mean gray with 0 as black.
Shape shape_of(TIFF* tif) {
  Shape s;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &s.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &s.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s.samples_per_pixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &s.sample_format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &s.planar);
  if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &s.photometric) == 0) {
    s.photometric = s.samples_per_pixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  return s;
}

// Gray or RGB at 8 or 16 bits unsigned, or 32- or 64-bit float, is read
// sample by sample; every other variant goes through libtiff's RGBA conversion.
bool is_direct(const Shape& s) {
  const bool gray = s.photometric == PHOTOMETRIC_MINISBLACK || s.photometric == PHOTOMETRIC_MINISWHITE;
  const bool rgb = s.photometric == PHOTOMETRIC_RGB;
  // RGB needs at least three stored samples, since pick_channels reads indices 0 to 2 without
  // checking again.
  if (!(gray || rgb) || s.samples_per_pixel < (rgb ? 3 : 1)) return false;
  // So 8-bit gray is direct, while 1-bit or 12-bit gray is not.
  if (s.sample_format == SAMPLEFORMAT_UINT) return s.bits == 8 || s.bits == 16;
  return s.sample_format == SAMPLEFORMAT_IEEEFP && (s.bits == 32 || s.bits == 64);
}

bool is_logluv(const Shape& s) { return s.photometric == PHOTOMETRIC_LOGLUV || s.photometric == PHOTOMETRIC_LOGL; }

// The whole image in stored order, spp samples per pixel (planes are
// interleaved here), in host byte order.
std::expected<std::vector<std::uint8_t>, ImageError> read_samples(TIFF* tif, const Shape& s, std::size_t total,
                                                                  std::uint64_t max_alloc, Messages& messages) {
  // Whole bytes per sample: both callers only arrive with 8, 16, 32 or 64 bits.
  const std::size_t sample_bytes = s.bits / 8;
  const std::size_t spp = s.samples_per_pixel;
  // With a single sample per pixel the two planar layouts are identical, so the simpler contiguous
  // path is taken.
  const bool separate = s.planar == PLANARCONFIG_SEPARATE && spp > 1;
  const std::size_t pixel_bytes = sample_bytes * spp;
  const std::size_t unit = separate ? sample_bytes : pixel_bytes;  // bytes per pixel in one chunk
  const tmsize_t chunk_size = TIFFIsTiled(tif) ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (chunk_size <= 0) return std::unexpected(error_from(messages, "TIFF: bad strip or tile size"));
  // A strip or tile is the file's own claim too: the picture and one chunk
  // together stay within the limit.
  if (static_cast<std::uint64_t>(chunk_size) > max_alloc - total) {
    return std::unexpected(ImageError{ImageErrorCategory::Limits, "TIFF: strip or tile exceeds the allocation limit"});
  }
  std::vector<std::uint8_t> out(total);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(chunk_size));

  std::uint32_t chunk_w = s.width;
  std::uint32_t chunk_h = 0;
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &chunk_w);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunk_h);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunk_h);
    // RowsPerStrip defaults to the largest 32-bit value, meaning one strip for the whole picture.
    // Clamping to the height gives the real row count: a 600-row image without the tag gets
    // chunk_h 600 and one pass of the row loop.
    chunk_h = std::min(chunk_h, s.height);
  }
  if (chunk_w == 0 || chunk_h == 0) return std::unexpected(error_from(messages, "TIFF: bad strip or tile size"));
  // The copy below indexes the chunk by chunk_w, chunk_h and unit, so the buffer must cover that
  // product. A 256×256 tile of 16-bit RGB needs 256 × 256 × 6 = 393216 bytes; a smaller size
  // reported by libtiff would make the copy read past the end.
  if (static_cast<std::uint64_t>(chunk_w) * chunk_h * unit > static_cast<std::uint64_t>(chunk_size)) {
    return std::unexpected(error_from(messages, "TIFF: strip or tile smaller than its pixels"));
  }

  const std::size_t planes = separate ? spp : 1;
  // Contiguous data makes one pass; separate planes make one pass per sample, each filling its own
  // slots in every pixel. For strips chunk_w equals the width, so the x loop runs once per row of
  // chunks.
  for (std::size_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t y0 = 0; y0 < s.height; y0 += chunk_h) {
      for (std::uint32_t x0 = 0; x0 < s.width; x0 += chunk_w) {
        const auto sample = static_cast<std::uint16_t>(plane);
        const tmsize_t got = TIFFIsTiled(tif)
                                 ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, sample), chunk.data(),
                                                       chunk_size)
                                 : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y0, sample), chunk.data(),
                                                        chunk_size);
        if (got < 0) return std::unexpected(error_from(messages, "TIFF: cannot decode a strip or tile"));
        // Tiles at the right and bottom edges are padded to full size, so only the part inside the
        // picture is copied. At width 600 with 256-wide tiles, the third tile starts at 512 and
        // contributes 88 columns, while its rows are still 256 pixels apart in the chunk.
        const std::uint32_t rows = std::min(chunk_h, s.height - y0);
        const std::uint32_t cols = std::min(chunk_w, s.width - x0);
        for (std::uint32_t r = 0; r < rows; ++r) {
          const std::uint8_t* from = chunk.data() + (static_cast<std::size_t>(r) * chunk_w) * unit;
          std::uint8_t* to = out.data() + ((static_cast<std::size_t>(y0) + r) * s.width + x0) * pixel_bytes;
          if (!separate) {
            std::memcpy(to, from, static_cast<std::size_t>(cols) * pixel_bytes);
          } else {
            for (std::uint32_t c = 0; c < cols; ++c) {
              // Interleaves one plane: for 16-bit RGB, plane 1 lands at byte 2 of each 6-byte
              // pixel.
              std::memcpy(to + c * pixel_bytes + plane * sample_bytes, from + c * sample_bytes, sample_bytes);
            }
          }
        }
      }
    }
  }
  return out;
}

// Which stored samples become the picture's channels: the colour ones, then
// the alpha sample if one says it is alpha, and whether that alpha is
// premultiplied.
struct Channels {
  std::size_t colour = 1;
  std::optional<std::size_t> alpha;  // index of the stored sample
  bool associated = false;
};

// The first extra sample declared as alpha wins. ExtraSamples entries describe the samples after
// the colour ones, so for five-sample RGB with kinds unspecified and unassociated alpha, alpha is
// stored sample 3 + 1 = 4.
Channels channels_of(TIFF* tif, const Shape& s) {
  Channels c;
  c.colour = s.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  std::uint16_t count = 0;
  const std::uint16_t* kinds = nullptr;
  // A missing tag is treated as zero declared extras, which also keeps kinds from being read
  // below.
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 0 || kinds == nullptr) count = 0;
  for (std::size_t i = 0; i < count && c.colour + i < s.samples_per_pixel; ++i) {
    if (kinds[i] == EXTRASAMPLE_ASSOCALPHA || kinds[i] == EXTRASAMPLE_UNASSALPHA) {
      c.alpha = c.colour + i;
      c.associated = kinds[i] == EXTRASAMPLE_ASSOCALPHA;
      return c;
    }
  }
  // Many writers leave an RGB file's fourth sample undeclared: it is taken
  // as straight alpha. A gray file's extra sample is alpha only when it says so.
  const bool declared_other = count > 0 && std::any_of(kinds, kinds + count, [](std::uint16_t kind) {
    return kind != EXTRASAMPLE_UNSPECIFIED;
  });
  if (c.colour == 3 && s.samples_per_pixel > 3 && !declared_other) c.alpha = 3;
  return c;
}

// Zero alpha gives zero colour for floats, avoiding a division by zero; otherwise 0.25 at alpha
// 0.5 becomes 0.5. Floats are not clamped.
template <class Sample>
Sample unpremultiply(Sample c, Sample a) {
  if constexpr (std::is_floating_point_v<Sample>) {
    return a > 0 ? c / a : Sample(0);
  } else {
    return straight_alpha_sample(c, a);
  }
}

// Sample must have the stored sample width, and raw must hold pixels × spp of them. The result is
// packed as colour followed by optional alpha; other extra samples are dropped, so five-sample RGB
// with one alpha keeps four values per pixel.
template <class Sample>
std::vector<Sample> pick_channels(const std::vector<std::uint8_t>& raw, std::size_t pixels, std::size_t spp,
                                  const Channels& channels, bool invert_gray) {
  const std::size_t keep = channels.colour + (channels.alpha ? 1 : 0);
  std::vector<Sample> out(pixels * keep);
  const auto* in = reinterpret_cast<const Sample*>(raw.data());
  const auto read = [&](std::size_t p, std::size_t c) {
    Sample v;
    // Copied rather than dereferenced, because the buffer holds bytes and not Sample objects.
    std::memcpy(&v, in + p * spp + c, sizeof v);
    return v;
  };
  for (std::size_t p = 0; p < pixels; ++p) {
    Sample* pixel = out.data() + p * keep;
    for (std::size_t c = 0; c < channels.colour; ++c) pixel[c] = read(p, c);
    // Min-is-white gray is flipped so that larger means brighter: 8-bit 0 becomes 255, and float
    // 0.25 becomes 0.75. Only channel 0 is touched, as the caller sets this flag for gray alone.
    if (invert_gray) {
      if constexpr (std::is_floating_point_v<Sample>) {
        pixel[0] = Sample(1) - pixel[0];
      } else {
        pixel[0] = static_cast<Sample>(std::numeric_limits<Sample>::max() - pixel[0]);
      }
    }
    if (!channels.alpha) continue;
    const Sample a = read(p, *channels.alpha);
    pixel[channels.colour] = a;
    if (channels.associated) {
      for (std::size_t c = 0; c < channels.colour; ++c) pixel[c] = unpremultiply(pixel[c], a);
    }
  }
  return out;
}

// Requires a shape that is_direct accepts. The stored samples are read whole first, then reduced
// to the picture's channels in a second buffer.
std::expected<DecodedPixels, ImageError> read_direct(TIFF* tif, const Shape& s, std::uint64_t max_alloc, MemoryAdmission* admission,
                                                     Messages& messages) {
  const bool rgb = s.photometric == PHOTOMETRIC_RGB;
  const Channels channels = channels_of(tif, s);
  const bool alpha = channels.alpha.has_value();
  const std::size_t keep = channels.colour + (alpha ? 1 : 0);
  // Sized from every stored sample, including extras that are dropped later: 100×50 pixels of four
  // 16-bit samples take 100 × 50 × 4 × 2 = 40000 bytes.
  const auto raw_size = checked_buffer_size(s.width, s.height, s.samples_per_pixel, s.bits / 8, max_alloc, admission);
  if (!raw_size) return std::unexpected(raw_size.error());
  auto raw = read_samples(tif, s, *raw_size, max_alloc, messages);
  if (!raw) return std::unexpected(raw.error());
  const std::size_t pixels = static_cast<std::size_t>(s.width) * s.height;
  const bool invert = s.photometric == PHOTOMETRIC_MINISWHITE;

  DecodedPixels picture;
  picture.width = s.width;
  picture.height = s.height;
  if (s.bits == 8) {
    picture.layout = rgb ? (alpha ? DecodedLayout::Rgba8 : DecodedLayout::Rgb8)
                         : (alpha ? DecodedLayout::GrayAlpha8 : DecodedLayout::Gray8);
    picture.samples = pick_channels<std::uint8_t>(*raw, pixels, s.samples_per_pixel, channels, invert);
  } else if (s.bits == 16) {
    picture.layout = rgb ? (alpha ? DecodedLayout::Rgba16 : DecodedLayout::Rgb16)
                         : (alpha ? DecodedLayout::GrayAlpha16 : DecodedLayout::Gray16);
    picture.samples = pick_channels<std::uint16_t>(*raw, pixels, s.samples_per_pixel, channels, invert);
  } else {
    std::vector<float> samples;
    if (s.bits == 64) {
      // Beyond single precision is beyond what the 16-bit result keeps.
      const auto wide = pick_channels<double>(*raw, pixels, s.samples_per_pixel, channels, invert);
      samples.assign(wide.begin(), wide.end());
    } else {
      samples = pick_channels<float>(*raw, pixels, s.samples_per_pixel, channels, invert);
    }
    picture.layout = alpha ? DecodedLayout::Rgba32F : DecodedLayout::Rgb32F;
    if (!rgb) {
      // There is no gray float layout: spread the gray over R, G and B.
      std::vector<float> spread;
      spread.reserve(pixels * (alpha ? 4 : 3));
      for (std::size_t p = 0; p < pixels; ++p) {
        // keep is 1 or 2 for gray, so alpha, when present, directly follows the gray value: the
        // pair 0.5, 1.0 becomes 0.5, 0.5, 0.5, 1.0.
        const float g = samples[p * keep];
        spread.insert(spread.end(), {g, g, g});
        if (alpha) spread.push_back(samples[p * keep + 1]);
      }
      samples = std::move(spread);
    }
    picture.samples = std::move(samples);
  }
  return picture;
}

// LogLuv and LogL through libtiff's float output: CIE XYZ (or Y alone),
// turned into linear sRGB primaries; light above 1.0 is left for the caller
// to bring into range.
std::expected<DecodedPixels, ImageError> read_logluv(TIFF* tif, std::uint64_t max_alloc, MemoryAdmission* admission,
                                                     Messages& messages) {
  // Must come before the shape is read: asking the codec for float output changes the bits per
  // sample and sample format that libtiff reports. The call fails when the file's compression is
  // not one of the SGI log codecs, because the tag is then unknown.
  if (TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT) == 0) {
    return std::unexpected(error_from(messages, "TIFF: LogLuv without float output"));
  }
  const Shape s = shape_of(tif);
  const std::size_t spp = s.samples_per_pixel;
  // The loop below copies spp floats per pixel into a three-element array, so any other count or
  // sample width has to be refused first.
  if (s.bits != 32 || (spp != 3 && spp != 1) || s.planar != PLANARCONFIG_CONTIG) {
    return unsupported("TIFF: LogLuv variant not handled");
  }
  const auto raw_size = checked_buffer_size(s.width, s.height, spp, 4, max_alloc, admission);
  if (!raw_size) return std::unexpected(raw_size.error());
  auto raw = read_samples(tif, s, *raw_size, max_alloc, messages);
  if (!raw) return std::unexpected(raw.error());
  const std::size_t pixels = static_cast<std::size_t>(s.width) * s.height;
  std::vector<float> rgb(pixels * 3);
  const auto* in = raw->data();
  for (std::size_t p = 0; p < pixels; ++p) {
    float xyz[3];
    std::memcpy(xyz, in + p * spp * 4, spp * 4);
    if (spp == 1) {
      // Luminance alone carries no colour, so it is repeated into R, G and B as a neutral gray.
      rgb[p * 3] = rgb[p * 3 + 1] = rgb[p * 3 + 2] = xyz[0];
      continue;
    }
    const float x = xyz[0], y = xyz[1], z = xyz[2];
    // The standard XYZ to linear sRGB matrix for a D65 white: X 0.9505, Y 1.0, Z 1.089 gives about
    // 1.0 in all three channels. Colours outside the sRGB gamut come out negative and are not
    // clipped here.
    rgb[p * 3] = 3.2406F * x - 1.5372F * y - 0.4986F * z;
    rgb[p * 3 + 1] = -0.9689F * x + 1.8758F * y + 0.0415F * z;
    rgb[p * 3 + 2] = 0.0557F * x - 0.2040F * y + 1.0570F * z;
  }
  DecodedPixels picture;
  picture.width = s.width;
  picture.height = s.height;
  picture.layout = DecodedLayout::Rgb32F;
  picture.samples = std::move(rgb);
  picture.high_dynamic_range = true;
  return picture;
}

// The route for shapes the other two readers do not take, such as palette, CMYK, YCbCr or low-bit
// images. libtiff checks that it can convert the file before any buffer is sized, and its stated
// reason becomes the error text.
std::expected<DecodedPixels, ImageError> read_rgba(TIFF* tif, const Shape& s, std::uint64_t max_alloc, MemoryAdmission* admission,
                                                   Messages& messages) {
  char reason[1024] = {};
  if (TIFFRGBAImageOK(tif, reason) == 0) return unsupported(std::string("TIFF: ") + reason);
  const auto size = checked_buffer_size(s.width, s.height, 4, 1, max_alloc, admission);
  if (!size) return std::unexpected(size.error());
  TIFFRGBAImage img{};
  if (TIFFRGBAImageBegin(&img, tif, 0, reason) == 0) return unsupported(std::string("TIFF: ") + reason);
  // Asking for the file's own orientation keeps the rows as stored; the
  // caller turns them by the Orientation tag.
  img.req_orientation = img.orientation;
  std::vector<std::uint32_t> raster(*size / 4);
  const int ok = TIFFRGBAImageGet(&img, raster.data(), s.width, s.height);
  // Read before TIFFRGBAImageEnd, which releases the conversion state. That call precedes the
  // result check so that the state is released on failure too.
  const bool alpha = img.alpha != 0;
  TIFFRGBAImageEnd(&img);
  if (ok == 0) return std::unexpected(error_from(messages, "TIFF: cannot decode the image"));

  std::vector<std::uint8_t> samples;
  samples.reserve(raster.size() * (alpha ? 4 : 3));
  // libtiff hands out alpha premultiplied, whatever the file stores.
  for (const std::uint32_t p : raster) {
    const auto a = static_cast<std::uint8_t>(TIFFGetA(p));
    for (const std::uint32_t c : {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)}) {
      const auto v = static_cast<std::uint8_t>(c);
      // Full alpha needs no division, and without alpha the colour is passed on as it is.
      samples.push_back(alpha && a != 255 ? straight_alpha_sample(v, a) : v);
    }
    if (alpha) samples.push_back(a);
  }
  DecodedPixels picture;
  picture.width = s.width;
  picture.height = s.height;
  picture.layout = alpha ? DecodedLayout::Rgba8 : DecodedLayout::Rgb8;
  picture.samples = std::move(samples);
  return picture;
}

// The type is checked first because TIFFGetField writes through an untyped pointer, and a
// non-ASCII tag would store something other than a char pointer there.
std::optional<std::string> ascii_tag(TIFF* tif, std::uint16_t tag) {
  const TIFFField* field = TIFFFieldWithTag(tif, tag);
  if (field == nullptr || TIFFFieldDataType(field) != TIFF_ASCII) return std::nullopt;
  char* text = nullptr;
  if (TIFFGetField(tif, tag, &text) == 0 || text == nullptr) return std::nullopt;
  // Scanning one byte past the limit distinguishes a value of exactly the limit from a longer one.
  // Longer values are dropped, not cut. The text belongs to libtiff, so the result is a separate
  // string.
  const std::string_view value(text, strnlen(text, TIFF_METADATA_VALUE_LIMIT + 1));
  if (value.empty() || value.size() > TIFF_METADATA_VALUE_LIMIT) return std::nullopt;
  return platform::lossy_utf8(value);
}

}  // namespace

// max_alloc bounds both libtiff's single allocations and the buffers made here. The declaration
// order matters: locals are destroyed in reverse, so the TIFF closes while the options, messages
// and file it refers to still exist.
std::expected<DecodedPixels, ImageError> read_tiff(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                   MemoryAdmission* admission) {
  MemoryFile file{bytes};
  Messages messages;
  auto options = options_for(messages, max_alloc);
  if (options == nullptr) return std::unexpected(ImageError{ImageErrorCategory::Limits, "TIFF: no memory"});
  // The "m" in the mode turns off memory mapping, leaving the read and seek callbacks as the way
  // to the data.
  TiffHandle tif(TIFFClientOpenExt("memory", "rm", &file, on_read, on_write, on_seek, on_close, on_size, on_map,
                                   on_unmap, options.get()));
  if (tif == nullptr) return std::unexpected(error_from(messages, "TIFF: cannot read the header"));
  const Shape shape = shape_of(tif.get());
  if (shape.width == 0 || shape.height == 0) {
    return std::unexpected(ImageError{ImageErrorCategory::Decoding, "TIFF: image has no size"});
  }
  // Tested first because read_logluv has to switch the codec to float output and read the shape
  // again.
  if (is_logluv(shape)) return read_logluv(tif.get(), max_alloc, admission, messages);
  if (is_direct(shape)) return read_direct(tif.get(), shape, max_alloc, admission, messages);
  // Signed, complex and leftover float formats stop here, for instance 16-bit float; unsigned and
  // untyped samples go on to the RGBA conversion.
  if (shape.sample_format != SAMPLEFORMAT_UINT && shape.sample_format != SAMPLEFORMAT_VOID) {
    return unsupported("TIFF: sample format not handled");
  }
  return read_rgba(tif.get(), shape, max_alloc, admission, messages);
}

// Messages are collected only to keep libtiff quiet and are not examined. Each item is
// independent: an oversized profile or tag is skipped while the rest is still returned.
TiffMetadata read_tiff_metadata(const std::filesystem::path& path) {
  Messages messages;
  auto options = options_for(messages, TIFF_METADATA_DECODING_LIMIT);
  if (options == nullptr) return {};
  TiffHandle tif(TIFFOpenExt(path.c_str(), "rm", options.get()));
  if (tif == nullptr) return {};

  TiffMetadata metadata;
  std::uint32_t icc_size = 0;
  void* icc = nullptr;
  // The profile memory belongs to the TIFF handle, so it is copied before the handle closes.
  if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) != 0 && icc != nullptr && icc_size > 0 &&
      icc_size <= TIFF_METADATA_VALUE_LIMIT) {
    const auto* data = static_cast<const std::uint8_t*>(icc);
    metadata.icc_profile = std::vector<std::uint8_t>(data, data + icc_size);
  }

  std::vector<BasicExifPair> pairs;
  for (const std::uint16_t tag : BASIC_EXIF_TAGS) {
    if (auto text = ascii_tag(tif.get(), tag)) pairs.push_back({tag, std::move(*text)});
  }
  std::uint16_t orientation = 0;
  // Plain TIFFGetField, not the defaulted form, so a file without the tag is told apart from one
  // that states an orientation. With neither orientation nor text tags, exif stays empty.
  if (TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &orientation) != 0) {
    metadata.exif = build_exif(pairs, orientation);
  } else if (!pairs.empty()) {
    metadata.exif = build_exif(pairs, std::nullopt);
  }
  return metadata;
}

}  // namespace velmarind::engine::raster
