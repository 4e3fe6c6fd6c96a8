/*
 * Renders an SVG, plain or gzip-compressed, into straight-alpha RGBA8 samples. rasterise_svg reads
 * and if needed inflates the bytes, checks that they are UTF-8, lets librsvg parse them, derives a
 * canvas from the document's size, draws through cairo and converts cairo's premultiplied words.
 * The DPI must be set before the size is asked for, and the canvas is checked against the limits
 * before it is allocated. Text is drawn with fontconfig's current configuration, to which
 * SharedFontDatabase holds a counted reference.
 */
#include "engine/raster/svg_rasteriser.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/raster/image_error.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace velmarind::engine::raster {

// Copying adds a reference to the same configuration; no fonts are loaded or duplicated.
SharedFontDatabase::SharedFontDatabase(const SharedFontDatabase& other)
    : config_(FcConfigReference(other.config_)) {}

SharedFontDatabase& SharedFontDatabase::operator=(const SharedFontDatabase& other) {
  if (this != &other) {
    // The new reference is taken before the old one is dropped, so the configuration being
    // assigned cannot be freed in between.
    FcConfig* taken = FcConfigReference(other.config_);
    FcConfigDestroy(config_);
    config_ = taken;
  }
  return *this;
}

// Gives up one reference; fontconfig frees the configuration when the last one goes.
SharedFontDatabase::~SharedFontDatabase() { FcConfigDestroy(config_); }

std::size_t SharedFontDatabase::face_count() const {
  // Counts the system set alone, not fonts an application has added; fontconfig gives null when
  // there is no such set.
  const FcFontSet* faces = FcConfigGetFonts(config_, FcSetSystem);
  return faces == nullptr ? 0 : static_cast<std::size_t>(faces->nfont);
}

// librsvg draws text through pango, whose font maps read fontconfig's
// current configuration: that configuration is the database, so the one
// taken here is the one every parse draws with.
SharedFontDatabase load_font_database() {
  // With null, fontconfig references its current configuration, loading it first if there is none
  // yet.
  FcConfig* config = FcConfigReference(nullptr);
  if (config == nullptr) throw std::bad_alloc();
  return SharedFontDatabase(config);
}

SharedFontDatabase shared_font_database() {
  // Initialised once, even when several threads arrive together; callers get copies that share it.
  // If loading throws, the next call tries again.
  static const SharedFontDatabase database = load_font_database();
  return database;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

struct GObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// The first member of a gzip file, inflated; none when it does not inflate
// to its end.
std::optional<Bytes> inflate_gzip(std::span<const std::uint8_t> compressed) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // Frees the inflate state on every return, so it may be set up only after inflateInit2 has
  // succeeded.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end_stream(&stream, inflateEnd);
  Bytes out;
  std::vector<std::uint8_t> chunk(256 * 1024);
  std::size_t fed = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.avail_in == 0 && fed < compressed.size()) {
      // zlib counts input in uInt, which can be narrower than size_t, so very large input is
      // handed over in several pieces.
      const std::size_t step = std::min<std::size_t>(compressed.size() - fed, std::numeric_limits<uInt>::max());
      stream.next_in = const_cast<Bytef*>(compressed.data() + fed);
      stream.avail_in = static_cast<uInt>(step);
      fed += step;
    }
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    // On truncated input, once all bytes are fed and no progress is possible, zlib returns
    // Z_BUF_ERROR. That ends the loop, and the check after it gives none.
    status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_OK || status == Z_STREAM_END) {
      // avail_out is what remained unused, so the difference is the number of bytes written in
      // this round.
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    }
  }
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

struct DocumentSize {
  float width = 0;
  float height = 0;
};

inline constexpr double SVG_DPI = 96.0;
inline constexpr double SVG_FONT_SIZE = 12.0;  // librsvg's default, for em and ex

// A length that is not a percentage, in pixels at SVG_DPI.
double absolute_pixels(const RsvgLength& length) {
  // Worked values: 25.4 mm give 96 pixels, 72 pt give 96, and 2 em give 24. Pixels pass through
  // the default unchanged, as would a percentage, which is why document_size handles percentages
  // itself.
  switch (length.unit) {
    case RSVG_UNIT_IN: return length.length * SVG_DPI;
    case RSVG_UNIT_CM: return length.length * SVG_DPI / 2.54;
    case RSVG_UNIT_MM: return length.length * SVG_DPI / 25.4;
    case RSVG_UNIT_PT: return length.length * SVG_DPI / 72.0;
    case RSVG_UNIT_PC: return length.length * SVG_DPI / 6.0;
    case RSVG_UNIT_EM: return length.length * SVG_FONT_SIZE;
    case RSVG_UNIT_EX: return length.length * SVG_FONT_SIZE / 2.0;
    default: return length.length;
  }
}

// The width and height attributes as librsvg resolves them; a missing or
// percentage side is that share of the viewBox (of 100 user units when
// there is none).
DocumentSize document_size(RsvgHandle* handle) {
  double width = 0;
  double height = 0;
  // Fails when a side cannot be resolved without a viewport, as with percentages; the code below
  // then resolves each side separately.
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
    return {static_cast<float>(width), static_cast<float>(height)};
  }
  gboolean has_width = FALSE;
  gboolean has_height = FALSE;
  gboolean has_viewbox = FALSE;
  RsvgLength width_length{};
  RsvgLength height_length{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width_length, &has_height, &height_length,
                                       &has_viewbox, &viewbox);
  const auto side = [](gboolean has, const RsvgLength& length, double base) {
    if (!has) return base;
    // librsvg stores 100% as 1.0, so a width of 50% over a viewBox 300 wide gives 300 × 0.5 = 150.
    return length.unit == RSVG_UNIT_PERCENT ? base * length.length : absolute_pixels(length);
  };
  return {static_cast<float>(side(has_width, width_length, has_viewbox ? viewbox.width : 100.0)),
          static_cast<float>(side(has_height, height_length, has_viewbox ? viewbox.height : 100.0))};
}

std::uint32_t canvas_side(float side, float scale) {
  // At least one pixel, so a very thin drawing keeps a canvas: a scaled side of 0.2 rounds to 0
  // and becomes 1.
  const float rounded = std::max(std::round(side * scale), 1.0F);
  // Written as a negation so that NaN is caught along with infinity and values of 2^32 or more,
  // whose conversion to an integer would be undefined. The maximum returned here is then refused
  // by the int check in rasterise_svg.
  if (!(rounded < 4294967296.0F)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

std::expected<DecodedImage, ConversionError> rasterise_svg(const std::filesystem::path& path, MemoryAdmission* admission) {
  auto file = read_source_bytes(path, admission);
  if (!file) return std::unexpected(ConversionError::io(file.error()));
  Bytes text = std::move(*file);
  // Recognises gzip by its two magic bytes, not by the file's extension.
  if (text.size() >= 2 && text[0] == 0x1F && text[1] == 0x8B) {
    auto inflated = inflate_gzip(text);
    if (!inflated) return std::unexpected(ConversionError::corrupt());
    text = std::move(*inflated);
  }
  if (!platform::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))) {
    return std::unexpected(ConversionError::corrupt());
  }

  const SharedFontDatabase fonts = shared_font_database();  // held for the time of the parse
  // Must start as null for GLib. It is still null when reused for rendering, since a failed parse
  // returns before that.
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectRelease> handle(rsvg_handle_new_from_data(text.data(), text.size(), &error));
  if (!handle) {
    if (error != nullptr) g_error_free(error);
    return std::unexpected(ConversionError::corrupt());
  }
  rsvg_handle_set_dpi(handle.get(), SVG_DPI);

  const auto [w, h] = document_size(handle.get());
  // The negated comparisons also refuse NaN.
  if (!(w > 0.0F) || !(h > 0.0F)) return std::unexpected(ConversionError::corrupt());

  const float longer = std::max(w, h);
  // One factor serves both sides, which keeps the proportions: a drawing whose longer side is half
  // the minimum is scaled by 2. The maximum is applied last, so it wins.
  float scale = longer < SVG_MIN_LONG_SIDE ? SVG_MIN_LONG_SIDE / longer : 1.0F;
  if (scale * longer > SVG_MAX_LONG_SIDE) scale = SVG_MAX_LONG_SIDE / longer;
  const std::uint32_t width = canvas_side(w, scale);
  const std::uint32_t height = canvas_side(h, scale);

  // cairo's sides are ints; anything it cannot hold is too large as well.
  if (!checked_buffer_size(width, height, 4, 1, IMAGE_DECODE_LIMIT, admission) ||
      width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(ConversionError::failed(SVG_TOO_LARGE_TEXT));
  }
  std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  // cairo does not return null when creation fails but a surface in an error state, so the status
  // has to be asked for.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(ConversionError::failed(SVG_TOO_LARGE_TEXT));
  }
  {
    // This scope destroys the drawing context before the pixels are read.
    std::unique_ptr<cairo_t, ContextRelease> cr(cairo_create(surface.get()));
    // Each axis has its own factor because the canvas sides were rounded: a width of 100.4 at
    // scale 1 gets 100 pixels and a factor of 100 / 100.4, so the drawing fills the canvas
    // exactly.
    cairo_scale(cr.get(), static_cast<float>(width) / w, static_cast<float>(height) / h);
    const RsvgRectangle viewport{0.0, 0.0, w, h};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
      if (error != nullptr) g_error_free(error);
      return std::unexpected(ConversionError::corrupt());
    }
  }
  // Needed before the memory is read directly, so that pending drawing has reached it.
  cairo_surface_flush(surface.get());

  // cairo keeps each pixel as one native 32-bit word A R G B, premultiplied.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  // Rows are stepped by cairo's stride, which may include padding beyond width × 4.
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  Bytes rgba(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* out = rgba.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + stride * y);
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      // Shifting the whole word gives the right channels on either byte order; reading single
      // bytes would not.
      const std::uint32_t pixel = row[x];
      const auto a = static_cast<std::uint8_t>(pixel >> 24);
      const auto r = static_cast<std::uint8_t>(pixel >> 16);
      const auto g = static_cast<std::uint8_t>(pixel >> 8);
      const auto b = static_cast<std::uint8_t>(pixel);
      // At full alpha, premultiplied and straight values are equal, so they are copied. Otherwise
      // the colour has to be divided back: a red of 128 at alpha 128 stands for a straight 255.
      if (a == 255) {
        out[0] = r;
        out[1] = g;
        out[2] = b;
      } else {
        out[0] = straight_alpha_sample(r, a);
        out[1] = straight_alpha_sample(g, a);
        out[2] = straight_alpha_sample(b, a);
      }
      out[3] = a;
    }
  }

  DecodedImage decoded;
  decoded.image.width = width;
  decoded.image.height = height;
  decoded.image.layout = PixelLayout::RGBA8;
  decoded.image.samples = std::move(rgba);
  decoded.notes.push_back(fmt::format(SVG_RASTER_NOTE, width, height));
  return decoded;
}

}  // namespace velmarind::engine::raster
