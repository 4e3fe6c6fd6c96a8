/*
 * Decodes BMP, ICO and TGA pictures from a byte span into 8-bit samples, top row first and left
 * column first. BMP files and ICO bitmap entries share one path: parse_dib checks the header and
 * builds masks and palette, then decode_pixels turns the stored rows into RGB or RGBA. read_ico
 * chooses one directory entry and hands PNG entries to read_png. read_tga does its own header,
 * colour map and run-length work. Lengths are checked before bytes are read, and a decoded size
 * goes through checked_buffer_size before its buffer is allocated.
 */
#include "engine/raster/bmp_ico_tga_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string_view>
#include <vector>

#include "engine/raster/png_reader.hpp"

namespace velmarind::engine::raster {

namespace {

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

std::unexpected<ImageError> damaged(std::string_view text) {
  return std::unexpected(ImageError{ImageErrorCategory::Decoding, std::string(text)});
}
std::unexpected<ImageError> unsupported(std::string_view text) {
  return std::unexpected(ImageError{ImageErrorCategory::Unsupported, std::string(text)});
}

// Neither this nor u32 checks its range: the caller must have made sure that the 2 or 4 bytes from
// `at` exist.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// One channel of a bit-field pixel, scaled to 8 bits.
struct Field {
  // Zero means the channel is absent, and read then gives 0 without using max. For any other mask
  // max is at least 1, so the division in read has a divisor.
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint32_t max = 0;

  static std::expected<Field, ImageError> of(std::uint32_t mask) {
    Field f;
    f.mask = mask;
    if (mask == 0) return f;
    // 0x7C00 has 10 trailing zeros, giving shift 10 and bits 0x1F. Adding 1 to an unbroken run of
    // ones clears them all, so 0x1F & 0x20 is 0, while a mask of 5 gives 5 & 6 = 4 and is refused.
    // For a full 32-bit mask the sum wraps to 0 and passes.
    f.shift = static_cast<unsigned>(std::countr_zero(mask));
    const std::uint32_t bits = mask >> f.shift;
    if ((bits & (bits + 1)) != 0) return damaged("BMP: bit field mask is not contiguous");
    f.max = bits;
    return f;
  }
  std::uint8_t read(std::uint32_t pixel) const {
    if (mask == 0) return 0;
    // Held in 64 bits, because a value wider than 24 bits times 255 may not fit in 32. Adding max
    // / 2 rounds to the nearest: 16 out of 31 gives (4080 + 15) / 31 = 132, and 31 gives 255.
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

// A device-independent bitmap's header: what a BMP file holds after its
// 14-byte file header, and what an ICO entry holds.
struct Dib {
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // rows stored (an ICO's XOR and AND halves together)
  bool top_down = false;
  unsigned bpp = 0;
  std::uint32_t compression = BI_RGB;
  Field red, green, blue, alpha;
  std::vector<std::array<std::uint8_t, 3>> palette;
  std::size_t end = 0;  // offset just past the header, masks and palette
};

// Reads the header at `at`, whose first field, its own size, tells which layout follows. On
// success width and height are above 0, bpp is 1, 4, 8, 16, 24 or 32, the rows are uncompressed,
// and end lies within `b`. decode_pixels relies on the size and depth without checking them again.
std::expected<Dib, ImageError> parse_dib(std::span<const std::uint8_t> b, std::size_t at) {
  if (b.size() < at + 4) return damaged("BMP: header cut short");
  const std::uint32_t header_size = u32(b, at);
  Dib dib;
  std::int64_t width = 0;
  std::int64_t height = 0;
  unsigned planes = 0;
  if (header_size == 12) {
    if (b.size() < at + 12) return damaged("BMP: header cut short");
    width = u16(b, at + 4);
    // The cast to a signed type lets a negative height survive the widening to 64 bits; the sign
    // marks rows stored top first.
    height = static_cast<std::int16_t>(u16(b, at + 6));
    planes = u16(b, at + 8);
    dib.bpp = u16(b, at + 10);
  } else if (header_size == 40 || header_size == 52 || header_size == 56 || header_size == 108 ||
             header_size == 124) {
    if (b.size() < at + header_size) return damaged("BMP: header cut short");
    width = static_cast<std::int32_t>(u32(b, at + 4));
    height = static_cast<std::int32_t>(u32(b, at + 8));
    planes = u16(b, at + 12);
    dib.bpp = u16(b, at + 14);
    dib.compression = u32(b, at + 16);
  } else if (header_size == 16 || header_size == 64) {
    // Under this header 3 is Huffman 1D and 4 is 24-bit run-length, which
    // ffmpeg takes for bit fields and plain rows: handed on, they would
    // come out as noise.
    const std::uint32_t compression = header_size >= 20 && b.size() >= at + 20 ? u32(b, at + 16) : 0;
    if (compression == 3 || compression == 4) {
      return std::unexpected(ImageError{ImageErrorCategory::UnsupportedNoFallback,
                                        compression == 3 ? "BMP: OS/2 Huffman 1D compression"
                                                         : "BMP: OS/2 24-bit run-length compression"});
    }
    return unsupported("BMP: OS/2 2.x header");
  } else {
    return damaged("BMP: unknown header size");
  }
  if (planes != 1) return damaged("BMP: plane count is not 1");
  if (width <= 0 || height == 0 || height == INT32_MIN) return damaged("BMP: bad size");
  dib.width = static_cast<std::uint32_t>(width);
  dib.top_down = height < 0;
  dib.height = static_cast<std::uint32_t>(height < 0 ? -height : height);

  // Compression is judged before the depth, so an embedded JPEG that states a depth of 0 is
  // reported as unsupported, not as damaged.
  if (dib.compression == 1 || dib.compression == 2) return unsupported("BMP: run-length compression");
  if (dib.compression == 4 || dib.compression == 5) return unsupported("BMP: embedded JPEG or PNG");
  if (dib.compression != BI_RGB && dib.compression != BI_BITFIELDS && dib.compression != BI_ALPHABITFIELDS) {
    return unsupported("BMP: unknown compression");
  }
  switch (dib.bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    case 2: case 64: return unsupported("BMP: unsupported bit depth");
    default: return damaged("BMP: bad bit depth");
  }
  if (dib.compression != BI_RGB && dib.bpp != 16 && dib.bpp != 32) return damaged("BMP: bit fields need 16 or 32 bits");

  std::size_t pos = at + header_size;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  if (dib.compression != BI_RGB) {
    const unsigned count = dib.compression == BI_ALPHABITFIELDS ? 4 : 3;
    // From 52 bytes on the masks are part of the header, at offset 40. After a 40-byte header they
    // follow it and push the pixels 12 or 16 bytes further, hence the step of pos below.
    const bool inside = header_size >= 52;
    const std::size_t from = inside ? at + 40 : pos;
    // A 52-byte header holds three masks; a fourth would lie past it.
    if (b.size() < from + count * 4) return damaged("BMP: bit fields cut short");
    for (unsigned i = 0; i < count; ++i) masks[i] = u32(b, from + i * 4);
    if (header_size >= 56) masks[3] = u32(b, at + 52);
    if (!inside) pos += count * 4;
  } else if (dib.bpp == 16) {
    masks[0] = 0x7C00; masks[1] = 0x03E0; masks[2] = 0x001F;
  } else if (dib.bpp >= 24) {
    masks[0] = 0xFF0000; masks[1] = 0x00FF00; masks[2] = 0x0000FF;
    // A plain 32-bit file's fourth byte is alpha only where a newer header says so.
    if (dib.bpp == 32 && header_size >= 56) masks[3] = u32(b, at + 52);
  }
  for (auto [field, mask] : {std::pair{&dib.red, masks[0]}, {&dib.green, masks[1]}, {&dib.blue, masks[2]},
                             {&dib.alpha, masks[3]}}) {
    auto f = Field::of(mask);
    if (!f) return std::unexpected(f.error());
    *field = *f;
  }

  if (dib.bpp <= 8) {
    const std::size_t entry = header_size == 12 ? 3 : 4;
    // The 12-byte header has no colour count. Elsewhere 0 means a full palette and a larger count
    // is cut to it: at 4 bits, 0 and 300 both become 16. A smaller count is kept, so a pixel's
    // index may lie past the palette.
    std::size_t count = header_size == 12 ? 0 : u32(b, at + 32);
    const std::size_t full = std::size_t{1} << dib.bpp;
    if (count == 0 || count > full) count = full;
    if (b.size() < pos + count * entry) return damaged("BMP: palette cut short");
    dib.palette.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t p = pos + i * entry;
      dib.palette[i] = {b[p + 2], b[p + 1], b[p]};
    }
    pos += count * entry;
  }
  dib.end = pos;
  return dib;
}

std::size_t stride_of(std::uint32_t width, unsigned bpp) {
  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, and (120 + 31) / 32 * 4 gives 16
  // bytes.
  return (static_cast<std::size_t>(width) * bpp + 31) / 32 * 4;
}

// Decodes `rows` rows of pixels stored at `at` (bottom-up unless top_down)
// into RGB or RGBA.
std::expected<std::vector<std::uint8_t>, ImageError> decode_pixels(const Dib& dib, std::span<const std::uint8_t> b,
                                                                   std::size_t at, std::uint32_t rows, bool rgba,
                                                                   std::uint64_t max_alloc,
                                                                   MemoryAdmission* admission) {
  const unsigned channels = rgba ? 4 : 3;
  const auto size = checked_buffer_size(dib.width, rows, channels, 1, max_alloc, admission);
  if (!size) return std::unexpected(size.error());
  const std::size_t stride = stride_of(dib.width, dib.bpp);
  const std::size_t last_row = (static_cast<std::size_t>(dib.width) * dib.bpp + 7) / 8;
  // The last row may lack its padding.
  const std::size_t available = at <= b.size() ? b.size() - at : 0;
  // Divides instead of multiplying, so a huge row count cannot overflow. For 2 rows of 5 pixels at
  // 24 bits, 31 bytes are enough, since (31 - 15) / 16 = 1; with 30 the result is 0 and the data
  // is refused. This comes before the allocation, so a short file claiming a large size fails
  // without that buffer being made.
  if (rows > 0 && (at > b.size() || available < last_row || (available - last_row) / stride < rows - 1)) {
    return damaged("BMP: pixel data cut short");
  }
  std::vector<std::uint8_t> out(*size);
  std::uint8_t* o = out.data();
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint32_t stored = dib.top_down ? y : rows - 1 - y;
    const std::uint8_t* row = b.data() + at + stride * stored;
    for (std::uint32_t x = 0; x < dib.width; ++x) {
      std::uint8_t r = 0, g = 0, bl = 0, a = 255;
      if (dib.bpp <= 8) {
        const std::size_t bit = static_cast<std::size_t>(x) * dib.bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
        // shift 8 - 4 - 4 = 0, so the low half. Depths of 1, 4 and 8 divide a byte evenly, so an
        // index never straddles two.
        const unsigned index = (row[bit / 8] >> (8 - dib.bpp - bit % 8)) & ((1U << dib.bpp) - 1);
        // An index past the palette stays black instead of failing the picture, unlike in
        // read_tga, which refuses it.
        if (index < dib.palette.size()) {
          r = dib.palette[index][0];
          g = dib.palette[index][1];
          bl = dib.palette[index][2];
        }
      } else {
        const std::uint8_t* p = row + static_cast<std::size_t>(x) * (dib.bpp / 8);
        std::uint32_t v = 0;
        if (dib.bpp == 16) v = static_cast<std::uint32_t>(p[0] | (p[1] << 8));
        if (dib.bpp == 24) v = static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
        if (dib.bpp == 32) v = u32(std::span(p, 4), 0);
        r = dib.red.read(v);
        g = dib.green.read(v);
        bl = dib.blue.read(v);
        // Without an alpha mask the pixel keeps 255; calling read would give 0 and make it
        // transparent.
        if (dib.alpha.mask != 0) a = dib.alpha.read(v);
      }
      *o++ = r;
      *o++ = g;
      *o++ = bl;
      if (rgba) *o++ = a;
    }
  }
  return out;
}

DecodedPixels pixels_of(std::uint32_t width, std::uint32_t height, bool rgba, std::vector<std::uint8_t> samples) {
  DecodedPixels picture;
  picture.width = width;
  picture.height = height;
  picture.layout = rgba ? DecodedLayout::Rgba8 : DecodedLayout::Rgb8;
  picture.samples = std::move(samples);
  return picture;
}

std::expected<DecodedPixels, ImageError> read_ico_bitmap(std::span<const std::uint8_t> b, std::uint64_t max_alloc,
                                                         MemoryAdmission* admission) {
  auto dib = parse_dib(b, 0);
  if (!dib) return std::unexpected(dib.error());
  // The stored height covers the colour rows and the AND mask below them.
  const std::uint32_t rows = dib->height / 2;
  if (rows == 0) return damaged("ICO: bad size");
  auto rgba = decode_pixels(*dib, b, dib->end, rows, true, max_alloc, admission);
  if (!rgba) return std::unexpected(rgba.error());
  std::vector<std::uint8_t>& samples = *rgba;

  bool has_alpha = false;
  if (dib->bpp == 32) {
    for (std::size_t i = 3; i < samples.size() && !has_alpha; i += 4) has_alpha = samples[i] != 0;
    // Icons keep alpha in the fourth byte even under a plain 40-byte header.
    if (has_alpha && dib->alpha.mask == 0) {
      Dib with_alpha = *dib;
      with_alpha.alpha = *Field::of(0xFF000000);
      auto again = decode_pixels(with_alpha, b, dib->end, rows, true, max_alloc, admission);
      if (!again) return std::unexpected(again.error());
      samples = std::move(*again);
    }
  }
  // Below 32 bits has_alpha is still false here, so the AND mask is applied on top of the decoded
  // samples.
  if (!has_alpha) {
    // The mask follows the padded colour rows, with 1 bit per pixel and its own padding to 4
    // bytes: 48 pixels take 8 bytes a row.
    const std::size_t mask_at = dib->end + stride_of(dib->width, dib->bpp) * rows;
    const std::size_t mask_stride = stride_of(dib->width, 1);
    // An icon without its AND mask stays opaque.
    if (mask_at <= b.size() && (b.size() - mask_at) / mask_stride >= rows) {
      for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint32_t stored = dib->top_down ? y : rows - 1 - y;
        const std::uint8_t* mask = b.data() + mask_at + mask_stride * stored;
        for (std::uint32_t x = 0; x < dib->width; ++x) {
          // The highest bit comes first and a set bit means transparent: x = 10 is bit 5 of byte
          // 1. The + 3 reaches the alpha sample of an RGBA pixel.
          if ((mask[x / 8] >> (7 - x % 8)) & 1) samples[(static_cast<std::size_t>(y) * dib->width + x) * 4 + 3] = 0;
        }
      }
    }
  }
  return pixels_of(dib->width, rows, true, std::move(samples));
}

// ---- TGA ----------------------------------------------------------------

// One pixel as stored: 1 to 4 bytes, little-endian, BGR(A) for colour.
struct TgaFormat {
  unsigned bytes = 0;     // per stored pixel (an index, for colour-mapped files)
  unsigned channels = 0;  // of the decoded picture
};

// 15/16-bit pixels are 5-5-5 (the top bit is not read); 24 and 32 are BGR(A).
void tga_colour(const std::uint8_t* p, unsigned bytes, std::uint8_t* out) {
  if (bytes == 2) {
    const unsigned v = p[0] | (p[1] << 8);
    const auto five = [](unsigned c) { return static_cast<std::uint8_t>((c * 255 + 15) / 31); };
    out[0] = five((v >> 10) & 31);
    out[1] = five((v >> 5) & 31);
    out[2] = five(v & 31);
    return;
  }
  out[0] = p[2];
  out[1] = p[1];
  out[2] = p[0];
  // Only 4-byte pixels write out[3]. For shorter ones a colour map entry keeps the 255 it was
  // created with, and a three-channel output has no fourth byte to write.
  if (bytes == 4) out[3] = p[3];
}

}  // namespace


std::expected<DecodedPixels, ImageError> read_bmp(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission) {
  if (bytes.size() < 14 || bytes[0] != 'B' || bytes[1] != 'M') return damaged("BMP: not a BMP signature");
  auto dib = parse_dib(bytes, 14);
  if (!dib) return std::unexpected(dib.error());
  const std::uint32_t offset = u32(bytes, 10);
  // Some writers leave the offset at 0; the pixels then follow the palette.
  const std::size_t at = offset == 0 ? dib->end : offset;
  // Only a non-zero alpha mask gives a fourth channel. The offset needs no test here, because
  // decode_pixels checks it against the data.
  const bool rgba = dib->alpha.mask != 0;
  auto samples = decode_pixels(*dib, bytes, at, dib->height, rgba, max_alloc, admission);
  if (!samples) return std::unexpected(samples.error());
  return pixels_of(dib->width, dib->height, rgba, std::move(*samples));
}

std::expected<DecodedPixels, ImageError> read_ico(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission) {
  if (bytes.size() < 6 || u16(bytes, 0) != 0 || (u16(bytes, 2) != 1 && u16(bytes, 2) != 2)) {
    return damaged("ICO: not an icon directory");
  }
  const std::size_t count = u16(bytes, 4);
  if (count == 0) return damaged("ICO: no entry");
  if (bytes.size() < 6 + count * 16) return damaged("ICO: directory cut short");
  std::size_t best = 0;
  std::uint64_t best_key = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + i * 16;
    // A side is one byte, with 0 standing for 256. The area fills the key from bit 16 up, and the
    // field at offset 6, an icon's bit depth, settles equal areas: 32 by 32 at 32 bits gives 1024
    // << 16 | 32. The strict comparison keeps the first of equal entries, and since no key is 0,
    // best always ends on a real entry.
    const std::uint64_t w = bytes[e] == 0 ? 256 : bytes[e];
    const std::uint64_t h = bytes[e + 1] == 0 ? 256 : bytes[e + 1];
    const std::uint64_t key = (w * h) << 16 | u16(bytes, e + 6);
    if (key > best_key) {
      best_key = key;
      best = e;
    }
  }
  const std::size_t size = u32(bytes, best + 8);
  const std::size_t offset = u32(bytes, best + 12);
  // The offset is tested first, so the subtraction cannot wrap. The minimum of 8 bytes is there
  // because the signature comparison below reads that many.
  if (offset > bytes.size() || bytes.size() - offset < size || size < 8) return damaged("ICO: entry cut short");
  const std::span<const std::uint8_t> entry = bytes.subspan(offset, size);
  static constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::equal(std::begin(png_signature), std::end(png_signature), entry.begin())) return read_png(entry, max_alloc, admission);
  return read_ico_bitmap(entry, max_alloc, admission);
}

std::expected<DecodedPixels, ImageError> read_tga(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission) {
  if (bytes.size() < 18) return damaged("TGA: header cut short");
  const unsigned id_length = bytes[0];
  const unsigned map_type = bytes[1];
  const unsigned type = bytes[2];
  const unsigned map_first = u16(bytes, 3);
  const unsigned map_length = u16(bytes, 5);
  const unsigned map_bits = bytes[7];
  const std::uint32_t width = u16(bytes, 12);
  const std::uint32_t height = u16(bytes, 14);
  const unsigned bits = bytes[16];
  const bool right_to_left = (bytes[17] & 0x10) != 0;
  const bool top_down = (bytes[17] & 0x20) != 0;

  // Bit 3 marks run-length data: type 10 is base 2, true colour, with rle set. Types 32 and 33 are
  // tested before base, which would report them as damaged.
  const unsigned base = type & ~8U;
  const bool rle = (type & 8U) != 0;
  if (type == 32 || type == 33) return unsupported("TGA: Huffman or quadtree compression");
  if (base < 1 || base > 3) return damaged("TGA: unknown image type");
  if (width == 0 || height == 0) return damaged("TGA: bad size");
  if (map_type > 1 || (base == 1 && map_type != 1)) return damaged("TGA: bad colour map type");

  const auto depth_bytes = [](unsigned b) -> unsigned { return b == 15 ? 2 : (b + 7) / 8; };
  std::size_t at = 18 + id_length;
  std::vector<std::array<std::uint8_t, 4>> palette;
  TgaFormat format;
  if (map_type == 1) {
    if (map_bits != 15 && map_bits != 16 && map_bits != 24 && map_bits != 32) {
      return damaged("TGA: bad colour map entry size");
    }
    const std::size_t entry = depth_bytes(map_bits);
    if (bytes.size() < at || (bytes.size() - at) / entry < map_length) return damaged("TGA: colour map cut short");
    if (base == 1) {
      // Pixel indices count from 0, not from map_first, so the stored entries go in after a gap of
      // opaque black. With map_first 16 and 240 entries the palette has 256: index 16 is the first
      // one stored, and index 5 gives black rather than a refusal.
      palette.resize(map_first + map_length, {0, 0, 0, 255});
      for (unsigned i = 0; i < map_length; ++i) {
        tga_colour(bytes.data() + at + i * entry, static_cast<unsigned>(entry), palette[map_first + i].data());
      }
      format.channels = map_bits == 32 ? 4 : 3;
    }
    at += entry * map_length;  // a true-colour file may carry a map it does not use
  }
  switch (base) {
    case 1:
      if (bits != 8 && bits != 16) return damaged("TGA: bad index size");
      format.bytes = bits / 8;
      break;
    case 2:
      if (bits != 15 && bits != 16 && bits != 24 && bits != 32) return damaged("TGA: bad pixel size");
      format.bytes = depth_bytes(bits);
      format.channels = bits == 32 ? 4 : 3;
      break;
    default:
      if (bits != 8 && bits != 16) return damaged("TGA: bad gray pixel size");
      format.bytes = bits / 8;
      format.channels = bits / 8;  // gray, or gray and alpha
      break;
  }

  // The least the pixels can take: every byte of them, or for run-length
  // data one packet of 128 pixels at a time. A file shorter than that is
  // cut short, and is told before anything of the claimed size exists.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t least = rle ? (pixels + 127) / 128 * (1 + format.bytes) : pixels * format.bytes;
  if (bytes.size() < at || bytes.size() - at < least) return damaged("TGA: pixel data cut short");
  const auto size = checked_buffer_size(width, height, format.channels, 1, max_alloc, admission);
  if (!size) return std::unexpected(size.error());

  std::vector<std::uint8_t> out(*size);
  const std::size_t channels = format.channels;
  const auto put = [&](const std::uint8_t* stored, std::uint64_t index) -> bool {
    // Pixels arrive in stored order and the two origin flags place them. In a 4 by 3 picture whose
    // origin is at the bottom right, index 1 is row 0, column 1 and lands at y = 2, x = 2.
    const std::uint32_t row = static_cast<std::uint32_t>(index / width);
    const std::uint32_t column = static_cast<std::uint32_t>(index % width);
    const std::uint32_t y = top_down ? row : height - 1 - row;
    const std::uint32_t x = right_to_left ? width - 1 - column : column;
    std::uint8_t* o = out.data() + (std::size_t{y} * width + x) * channels;
    if (base == 1) {
      const unsigned i = format.bytes == 1 ? stored[0] : stored[0] | (stored[1] << 8);
      if (i >= palette.size()) return false;
      std::copy_n(palette[i].begin(), channels, o);
    } else if (base == 2) {
      tga_colour(stored, format.bytes, o);
    } else {
      std::copy_n(stored, channels, o);
    }
    return true;
  };
  const std::uint8_t* data = bytes.data() + at;
  const std::uint8_t* end = bytes.data() + bytes.size();
  for (std::uint64_t index = 0; index < pixels;) {
    std::uint64_t count = 1;
    bool repeat = false;
    if (rle) {
      if (data == end) return damaged("TGA: pixel data cut short");
      repeat = (*data & 0x80) != 0;
      // The low 7 bits hold the count less 1: 0x83 repeats one pixel 4 times, and 0x03 is followed
      // by 4 stored pixels. Without the cut to what is left, put would write outside `out`.
      count = std::min<std::uint64_t>((*data & 0x7F) + 1U, pixels - index);  // a run may cross rows, not the end
      ++data;
    }
    for (std::uint64_t n = 0; n < count; ++n, ++index) {
      if (static_cast<std::size_t>(end - data) < format.bytes) return damaged("TGA: pixel data cut short");
      if (!put(data, index)) return damaged("TGA: colour index outside the colour map");
      // A repeated pixel is read from the same place until its last use and only then passed over;
      // other pixels move on each time. The length check runs before each put, so no read goes
      // past the end.
      if (!repeat || n + 1 == count) data += format.bytes;
    }
  }

  DecodedPixels picture;
  picture.width = width;
  picture.height = height;
  constexpr DecodedLayout layouts[] = {DecodedLayout::Gray8, DecodedLayout::GrayAlpha8, DecodedLayout::Rgb8,
                                       DecodedLayout::Rgba8};
  // The list is ordered by channel count, 1 to 4, which is what makes channels - 1 its index.
  picture.layout = layouts[channels - 1];
  picture.samples = std::move(out);
  return picture;
}

}  // namespace velmarind::engine::raster
