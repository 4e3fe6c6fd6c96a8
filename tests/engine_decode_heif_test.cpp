/*
 * Builds small HEIC and AVIF files in memory with libheif's encoders and checks what the decoder
 * makes of them. A fixture goes through encode_heif; where a test needs a rotation, mirroring,
 * crop or false size, transformed then edits the encoded bytes box by box. The result goes through
 * a temporary file into decode_image, or as bytes into decode_heif_planes. Expected pixels are
 * either worked out by hand or taken from heif-convert, so the comparison tests need that program
 * installed.
 */
#include "engine/raster/heif_decoder.hpp"

#include <gtest/gtest.h>

#include <libheif/heif.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/raster/decode_image.hpp"
#include "engine/raster/encode_jpeg.hpp"
#include "engine/raster/exif.hpp"
#include "engine/raster/image_error.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

// x265 keeps some allocations until its own process-wide clean-up, which
// libheif does not call; only the test's HEIC encoding reaches x265.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace velmarind::engine::raster {
namespace {

using testing::TempDir;

// The defaults give an opaque black 8-bit HEIC of 16 × 8 without metadata. Sample values are in
// the range of the depth: white is 255 at 8 bits, 1023 at 10 and 4095 at 12.
struct HeifFixture {
  heif_compression_format format = heif_compression_HEVC;
  int width = 16;
  int height = 8;
  bool gradient = false;  // every pixel its own colour instead of a flat one
  int depth = 8;
  bool alpha = false;
  int value = 0;        // every colour sample
  int alpha_value = 0;  // every alpha sample
  std::vector<std::vector<std::uint8_t>> exif_blocks;  // stored as they are, offset word included
  std::vector<std::uint8_t> icc;
};

// libheif's writer callback. The user pointer is the vector handed to heif_context_write, and the
// bytes are appended, so output that arrives in several pieces still ends up whole and in order.
heif_error write_bytes(heif_context*, const void* data, size_t size, void* user) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Encodes a flat picture with libheif's own encoders (x265 for HEIC, aom
// for AVIF), losslessly where the encoder can.
std::vector<std::uint8_t> encode_heif(const HeifFixture& f) {
  // The decoder's heif_deinit drops the encoders of a caller that did not
  // hold its own reference.
  heif_init(nullptr);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // The checks here are EXPECT and not ASSERT because a fatal gtest assertion can only be used in
  // a function that returns void.
  EXPECT_EQ(heif_context_get_encoder_for_format(context, f.format, &encoder).code, heif_error_Ok);
  heif_encoder_set_lossless(encoder, 1);
  // Without 4:4:4 the encoder would average the colour of neighbouring pixels, and a gradient,
  // where each pixel differs from the next, would not keep its colours.
  heif_encoder_set_parameter_string(encoder, "chroma", "444");

  // Samples deeper than 8 bits take two bytes each, low byte first, which the _LE chroma formats
  // declare. The fill loop below must write the same form.
  const bool deep = f.depth > 8;
  const heif_chroma chroma = deep ? (f.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (f.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* image = nullptr;
  heif_image_create(f.width, f.height, heif_colorspace_RGB, chroma, &image);
  heif_image_add_plane(image, heif_channel_interleaved, f.width, f.height, f.depth);
  int stride = 0;
  // The stride is libheif's choice and may be larger than the pixels of a row need, so rows are
  // found through it and not through the width.
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const int channels = f.alpha ? 4 : 3;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        int v = c == 3 ? f.alpha_value : f.value;
        // A gradient replaces the three colour samples but leaves alpha at its fixed value. Pixel
        // (2, 3) gets 26, 69, 6. From x = 20 on, x * 13 passes 255 and the cast wraps it, 260
        // being stored as 4; the colours still differ from pixel to pixel.
        if (f.gradient && c < 3) v = c == 0 ? x * 13 : c == 1 ? y * 23 : (x * y) % 251;
        if (deep) {
          // Each sample takes two bytes, hence the factor 2 on everything but the stride, which
          // already counts bytes. The value 1023 is stored as FF 03.
          std::uint8_t* p = plane + y * stride + (x * channels + c) * 2;
          p[0] = static_cast<std::uint8_t>(v);
          p[1] = static_cast<std::uint8_t>(v >> 8);
        } else {
          plane[y * stride + x * channels + c] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  // The profile is a property of the image and has to be set before encoding, which carries it
  // into the file.
  if (!f.icc.empty()) heif_image_set_raw_color_profile(image, "prof", f.icc.data(), f.icc.size());

  heif_image_handle* handle = nullptr;
  const heif_error encoded = heif_context_encode_image(context, image, encoder, nullptr, &handle);
  EXPECT_EQ(encoded.code, heif_error_Ok) << encoded.message;
  for (const auto& block : f.exif_blocks) {
    // The generic call stores the block as it is. libheif's dedicated Exif call would put its own
    // offset word in front, and the malformed blocks of the Exif test could not be made. It needs
    // the handle, so it comes after encoding and before writing.
    EXPECT_EQ(heif_context_add_generic_metadata(context, handle, block.data(), static_cast<int>(block.size()), "Exif",
                                                nullptr)
                  .code,
              heif_error_Ok);
  }
  std::vector<std::uint8_t> bytes;
  heif_writer writer{1, write_bytes};
  EXPECT_EQ(heif_context_write(context, &writer, &bytes).code, heif_error_Ok);
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  // Balances the heif_init above, and comes after the last object has been released.
  heif_deinit();
  return bytes;
}

// Keeps the fixture's 16 × 8 size. The alpha value has an effect only when alpha is true.
HeifFixture flat(heif_compression_format format, int depth, bool alpha, int value, int alpha_value = 0) {
  HeifFixture f;
  f.format = format;
  f.depth = depth;
  f.alpha = alpha;
  f.value = value;
  f.alpha_value = alpha_value;
  return f;
}

// 8 bits, no alpha, every pixel its own colour.
HeifFixture gradient(heif_compression_format format, int width, int height) {
  // The 0 given as value is never seen, since the gradient flag makes encode_heif compute every
  // colour sample.
  HeifFixture f = flat(format, 8, false, 0);
  f.width = width;
  f.height = height;
  f.gradient = true;
  return f;
}

// An Exif item in HEIF starts with a 4-byte big-endian count of the bytes to skip, measured from
// the end of that word, before the TIFF header. An offset of 6 steps over "Exif" and two zeros.
std::vector<std::uint8_t> with_offset(std::uint32_t offset, const std::vector<std::uint8_t>& rest) {
  std::vector<std::uint8_t> block = {static_cast<std::uint8_t>(offset >> 24), static_cast<std::uint8_t>(offset >> 16),
                                     static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)};
  block.insert(block.end(), rest.begin(), rest.end());
  return block;
}

// Editing what libheif wrote (ftyp, meta, mdat, 32-bit box sizes) to give
// the primary image irot, imir and clap transformations, applied in the
// order they are given, or another stored size in ispe.
std::uint32_t get_be(const std::vector<std::uint8_t>& b, std::size_t at, unsigned size) {
  // Reads a big-endian number of up to 4 bytes. A size of 0 gives 0, which suits iloc fields that
  // are declared absent.
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = (v << 8) | b[at + i];
  return v;
}
void put_be(std::vector<std::uint8_t>& b, std::size_t at, unsigned size, std::uint64_t v) {
  // The value is 64 bits wide so that an 8-byte field can be written too, its upper bytes as
  // zeros. 70000 in 4 bytes becomes 00 01 11 70.
  for (unsigned i = 0; i < size; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - i)));
}

// A half-open range in the file's bytes. The start is that of the box's size field, so the content
// begins 8 bytes later, or 12 in a box that carries version and flags.
struct BoxAt {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Steps from sibling to sibling by the stored sizes, which include the 8 header bytes, and does
// not look inside them. A missing type fails the test and gives an empty range at 0.
BoxAt child_box(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to, std::string_view type) {
  for (std::size_t at = from; at + 8 <= to;) {
    const std::size_t size = get_be(b, at, 4);
    if (std::string_view(reinterpret_cast<const char*>(b.data() + at + 4), 4) == type) return {at, at + size};
    at += size;
  }
  ADD_FAILURE() << "no " << type << " box";
  return {};
}

std::vector<std::uint8_t> box(std::string_view type, std::vector<std::uint8_t> content) {
  std::vector<std::uint8_t> out(8);
  // The size counts its own 8 header bytes: irot with one content byte is a box of 9. The type has
  // to be four characters long to fill the header.
  put_be(out, 0, 4, content.size() + 8);
  std::copy(type.begin(), type.end(), out.begin() + 4);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The content byte counts quarter turns anticlockwise, 0 to 3. Like imir and clap this is a plain
// box, without version and flags.
std::vector<std::uint8_t> irot(int quarter_turns_ccw) { return box("irot", {static_cast<std::uint8_t>(quarter_turns_ccw)}); }
std::vector<std::uint8_t> imir(int axis) { return box("imir", {static_cast<std::uint8_t>(axis)}); }
// A clean aperture of w × h whose centre lies dx, dy from the picture's.
std::vector<std::uint8_t> clap(int w, int h, int dx, int dy) {
  std::vector<std::uint8_t> content(32);
  // Width, height and the two offsets are stored as fractions, each with denominator 1. A negative
  // offset goes in as two's complement, so -1 becomes FF FF FF FF.
  const int values[8] = {w, 1, h, 1, dx, 1, dy, 1};
  for (int i = 0; i < 8; ++i) put_be(content, static_cast<std::size_t>(i) * 4, 4, static_cast<std::uint32_t>(values[i]));
  return box("clap", content);
}

std::vector<std::uint8_t> transformed(std::vector<std::uint8_t> b, const std::vector<std::vector<std::uint8_t>>& properties,
                                      std::uint32_t ispe_width = 0, std::uint32_t ispe_height = 0) {
  // All positions are taken from the untouched bytes before the first insertion. With no
  // properties and no ispe size the growth is 0 and the file comes back unchanged.
  const BoxAt meta = child_box(b, 0, b.size(), "meta");
  const BoxAt mdat = child_box(b, 0, b.size(), "mdat");
  // The children of meta start 12 bytes in because it has version and flags; iprp and ipco are
  // plain boxes whose children start after 8.
  const BoxAt iloc = child_box(b, meta.start + 12, meta.end, "iloc");
  const BoxAt iprp = child_box(b, meta.start + 12, meta.end, "iprp");
  const BoxAt ipco = child_box(b, iprp.start + 8, iprp.end, "ipco");
  const BoxAt ipma = child_box(b, iprp.start + 8, iprp.end, "ipma");
  if (ispe_width != 0) {
    // Only the stated size changes. The coded picture keeps its real dimensions, so the file
    // contradicts itself on purpose.
    const BoxAt ispe = child_box(b, ipco.start + 8, ipco.end, "ispe");
    put_be(b, ispe.start + 12, 4, ispe_width);
    put_be(b, ispe.start + 16, 4, ispe_height);
  }
  std::vector<std::uint8_t> added;
  for (const auto& p : properties) added.insert(added.end(), p.begin(), p.end());
  // ipma refers to properties by their position in ipco, counted from 1. New boxes go to the end
  // of ipco, so they take the numbers after the existing ones and the old references stay right.
  std::size_t existing = 0;
  for (std::size_t at = ipco.start + 8; at < ipco.end; at += get_be(b, at, 4)) ++existing;
  // These two checks state what the edits below rely on: version 0 has 2-byte item ids, and a
  // clear flag bit 0 means one byte for each property index.
  EXPECT_EQ(b[ipma.start + 8], 0) << "ipma version";
  EXPECT_EQ(b[ipma.start + 11] & 1, 0) << "ipma with 1-byte indices";
  std::vector<std::uint8_t> indices;
  // The top bit marks the property as essential and the other seven hold its number. With 4
  // existing properties the first new one is 0x85.
  for (std::size_t i = 0; i < properties.size(); ++i) indices.push_back(static_cast<std::uint8_t>(0x80 | (existing + 1 + i)));
  const std::size_t growth = added.size() + indices.size();

  // The picture's data moves by the growth of meta: iloc's offsets follow.
  if (mdat.start > meta.start) {
    std::size_t at = iloc.start + 8;
    const unsigned version = b[at];
    at += 4;
    // iloc declares the widths of its own fields in half-bytes, so each has to be read before the
    // entries can be walked. An index size exists only from version 1 on.
    const unsigned offset_size = b[at] >> 4, length_size = b[at] & 15, base_size = b[at + 1] >> 4;
    const unsigned index_size = version >= 1 ? (b[at + 1] & 15) : 0;
    at += 2;
    const unsigned id_size = version < 2 ? 2 : 4;
    const std::uint32_t items = get_be(b, at, id_size);
    at += id_size;
    for (std::uint32_t i = 0; i < items; ++i) {
      at += id_size;
      unsigned method = 0;
      // Method 0 means offsets from the start of the file. Other methods count from elsewhere, so
      // their offsets must not be moved.
      if (version >= 1) method = get_be(b, at, 2) & 15, at += 2;
      at += 2;  // data reference index
      // An extent's position is base plus offset, so the growth is added to just one of them: to
      // the base when the file has one, else to each extent below.
      if (method == 0 && base_size > 0) put_be(b, at, base_size, get_be(b, at, base_size) + growth);
      at += base_size;
      const std::uint32_t extents = get_be(b, at, 2);
      at += 2;
      for (std::uint32_t e = 0; e < extents; ++e) {
        at += index_size;
        if (method == 0 && base_size == 0) put_be(b, at, offset_size, get_be(b, at, offset_size) + growth);
        at += offset_size + length_size;
      }
    }
  }
  // libheif stores an odd-sized HEIC as a grid of one tile: the
  // transformations belong to the primary item, whichever entry that is.
  const BoxAt pitm = child_box(b, meta.start + 12, meta.end, "pitm");
  const std::uint32_t primary = get_be(b, pitm.start + 12, 2);
  // Skips the box header, version and flags, and the entry count. Each entry is a 2-byte id, a
  // count byte and that many index bytes, hence the step of 3 plus the count.
  std::size_t entry = ipma.start + 16;
  while (get_be(b, entry, 2) != primary) entry += 3 + b[entry + 2];
  // Associated ahead of ispe, as other writers do: libheif 1.15 then
  // reports the stored size, not the transformed one, for the handle.
  const std::size_t count_at = entry + 2;
  const std::size_t after = count_at + 1;
  b[count_at] = static_cast<std::uint8_t>(b[count_at] + indices.size());
  // The insertions run from back to front: with ipma behind ipco, this one leaves ipco.end valid
  // for the next. Putting the boxes in first would shift the place meant for the indices.
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(after), indices.begin(), indices.end());
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(ipco.end), added.begin(), added.end());
  // ipma itself has moved by the added boxes when it lies behind ipco. The starts of ipco, iprp
  // and meta lie before both insertions and still hold.
  put_be(b, ipma.start + (ipma.start > ipco.start ? added.size() : 0), 4, ipma.end - ipma.start + indices.size());
  put_be(b, ipco.start, 4, ipco.end - ipco.start + added.size());
  put_be(b, iprp.start, 4, iprp.end - iprp.start + growth);
  put_be(b, meta.start, 4, meta.end - meta.start + growth);
  return b;
}

// White must become exactly 65535, which a plain shift misses: 4095 << 4 is 65520. For 2048 at 12
// bits, 2048 × 65535 / 4095 is about 32775.5018, rounded to 32776. The value 1024 does not fit in
// 10 bits and is held at the maximum.
TEST(ScaleHeifSample, DeeperSamplesReachTheFullRange) {
  EXPECT_EQ(scale_heif_sample(1, 10), 64);
  EXPECT_EQ(scale_heif_sample(1023, 10), 65535);
  EXPECT_EQ(scale_heif_sample(1024, 10), 65535);
  EXPECT_EQ(scale_heif_sample(0, 10), 0);
  EXPECT_EQ(scale_heif_sample(4095, 12), 65535);
  EXPECT_EQ(scale_heif_sample(2048, 12), 32776);
  for (const std::uint16_t v : {0, 1, 1000, 65534, 65535}) EXPECT_EQ(scale_heif_sample(v, 16), v);
}

TEST(DecodeHeif, DepthAndAlphaChooseTheLayout) {
  struct Case {
    const char* name;
    HeifFixture fixture;
    PixelLayout layout;
    std::uint16_t colour;  // expected colour sample everywhere
    std::uint16_t alpha;   // expected alpha sample everywhere
  };
  const std::vector<Case> cases = {
      {"10-bit HEIC, white", flat(heif_compression_HEVC, 10, false, 1023), PixelLayout::RGB16, 65535, 0},
      {"10-bit HEIC, black", flat(heif_compression_HEVC, 10, false, 0), PixelLayout::RGB16, 0, 0},
      {"8-bit HEIC with alpha", flat(heif_compression_HEVC, 8, true, 255, 255), PixelLayout::RGBA8, 255, 255},
      {"12-bit AVIF with alpha", flat(heif_compression_AV1, 12, true, 4095, 4095), PixelLayout::RGBA16, 65535, 65535},
      {"8-bit AVIF", flat(heif_compression_AV1, 8, false, 0), PixelLayout::RGB8, 0, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The AVIF cases get the same .heic name; the kind passed to decode_image is what tells them
    // apart.
    const auto path = dir.write("h.heic", encode_heif(c.fixture));
    const SourceKind kind = c.fixture.format == heif_compression_AV1 ? SourceKind::Avif : SourceKind::Heif;
    const auto decoded = decode_image(path, kind, false);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
    EXPECT_EQ(decoded->image.width, 16u);
    EXPECT_EQ(decoded->image.height, 8u);
    ASSERT_EQ(decoded->image.layout, c.layout);
    const unsigned channels = channel_count(c.layout);
    std::vector<std::uint16_t> samples;
    // Both depths are brought to 16-bit values without scaling, so one loop can check them all.
    if (is_16_bit(c.layout)) {
      samples = decoded->image.samples16();
    } else {
      samples.assign(decoded->image.samples8().begin(), decoded->image.samples8().end());
    }
    ASSERT_EQ(samples.size(), 16u * 8u * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The remainder reaches 3 only with four channels, so the alpha of 0 in the opaque cases is
      // never compared.
      ASSERT_EQ(samples[i], (i % channels == 3) ? c.alpha : c.colour) << "sample " << i;
    }
    EXPECT_TRUE(decoded->notes.empty());
    EXPECT_FALSE(decoded->exif);
  }
}

TEST(DecodeHeif, RawColourProfileIsKept) {
  TempDir dir;
  HeifFixture f;
  // These 180 equal bytes are no real ICC profile; the test asks for the stored bytes back as they
  // are.
  f.icc = std::vector<std::uint8_t>(180, 0x42);
  const auto path = dir.write("p.heic", encode_heif(f));
  const auto decoded = decode_image(path, SourceKind::Heif, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->icc_profile, f.icc);
}

TEST(DecodeHeif, FirstUsableExifBlockIsTakenAndNeverTurned) {
  // Orientation 6 would make a 16 × 8 picture 8 × 16. The size must stay, because HEIF states its
  // turns in its own properties, and the returned block must say 1, as upright does.
  const auto tiff = build_exif(std::vector<BasicExifPair>{{271, "Acme"}}, 6);
  const auto upright = build_exif(std::vector<BasicExifPair>{{271, "Acme"}}, 1);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> blocks;
    std::optional<std::vector<std::uint8_t>> exif;
  };
  // A block needs more than its 4-byte offset word to count as usable. An offset equal to the
  // remaining length is accepted and gives an empty block, which is different from no block at
  // all; one beyond it moves the search to the next block.
  const std::vector<Case> cases = {
      {"first is 4 bytes long", {{0, 0, 0, 0}, with_offset(0, tiff)}, upright},
      {"first points past its end", {with_offset(100, tiff), with_offset(0, tiff)}, upright},
      {"offset skips a header", {with_offset(6, [&] {
                                   std::vector<std::uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
                                   b.insert(b.end(), tiff.begin(), tiff.end());
                                   return b;
                                 }())},
       upright},
      {"offset exactly at the end gives an empty block", {with_offset(2, {7, 7})}, std::vector<std::uint8_t>{}},
      {"none usable", {{0, 0, 0, 0}}, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeifFixture f;
    f.exif_blocks = c.blocks;
    const auto path = dir.write("e.heic", encode_heif(f));
    const auto decoded = decode_image(path, SourceKind::Heif, false);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->exif, c.exif);
    EXPECT_EQ(decoded->image.width, 16u);
    EXPECT_EQ(decoded->image.height, 8u);
  }
}

TEST(DecodeHeif, BytesThatAreNotHeifAreCorrupt) {
  TempDir dir;
  // The second case is a complete 16-byte ftyp box with the heic brand, so the file is
  // recognisable but has no meta box to describe a picture.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"ftyp only", {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir.write("c.heic", bytes);
    EXPECT_EQ(decode_image(path, SourceKind::Heif, false).error(), ConversionError::corrupt());
  }
}

// libheif's own rendering of a file, as heif-convert writes it.
std::optional<testing::Pixels> shown_by_heif_convert(const TempDir& dir, const std::filesystem::path& file) {
  const auto shown = dir / "shown.png";
  // A failed run returns before the PNG is read, so a shown.png left by an earlier case cannot be
  // taken for this one's.
  if (!testing::run_program({"heif-convert", "--quiet", file.string(), shown.string()})) return std::nullopt;
  return testing::read_png(shown);
}

// The rows and size of a transformed picture are those libheif decodes:
// what heif-convert writes for the same file.
TEST(DecodeHeif, RotatedMirroredAndCroppedPicturesComeOutAsLibheifShowsThem) {
  const HeifFixture avif = gradient(heif_compression_AV1, 17, 9);
  const HeifFixture heic = gradient(heif_compression_HEVC, 16, 8);
  struct Case {
    const char* name;
    // Points at one of the two pictures above, which have to outlive the table.
    const HeifFixture* fixture;
    std::vector<std::vector<std::uint8_t>> properties;
    std::uint32_t width;
    std::uint32_t height;
  };
  // A quarter turn swaps 17 × 9 to 9 × 17. The crop of 11 × 5 moved by (1, -1) covers columns 4 to
  // 14 and rows 1 to 5. A crop after a rotation is measured in the turned picture: 5 × 11 moved by
  // (0, 2) covers columns 2 to 6 and rows 5 to 15.
  const std::vector<Case> cases = {
      {"AVIF rotated 90", &avif, {irot(1)}, 9, 17},
      {"AVIF rotated 270", &avif, {irot(3)}, 9, 17},
      {"AVIF rotated 180", &avif, {irot(2)}, 17, 9},
      {"AVIF mirrored then rotated 270", &avif, {imir(0), irot(3)}, 9, 17},
      {"AVIF mirrored the other way", &avif, {imir(1)}, 17, 9},
      {"AVIF cropped", &avif, {clap(11, 5, 1, -1)}, 11, 5},
      {"AVIF rotated 270 then cropped", &avif, {irot(3), clap(5, 11, 0, 2)}, 5, 11},
      {"HEIC rotated 90", &heic, {irot(1)}, 8, 16},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("t.avif", transformed(encode_heif(*c.fixture), c.properties));
    const SourceKind kind = c.fixture->format == heif_compression_AV1 ? SourceKind::Avif : SourceKind::Heif;
    const auto decoded = decode_image(path, kind, false);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
    ASSERT_EQ(decoded->image.layout, PixelLayout::RGB8);
    EXPECT_EQ(decoded->image.width, c.width);
    EXPECT_EQ(decoded->image.height, c.height);

    const auto reference = shown_by_heif_convert(dir, path);
    ASSERT_TRUE(reference);
    ASSERT_EQ(reference->width, decoded->image.width);
    ASSERT_EQ(reference->height, decoded->image.height);
    // The reference has four samples a pixel and the decoded picture three, so the fourth is left
    // out. The comparison is exact.
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < reference->samples.size(); i += 4) {
      rgb.insert(rgb.end(), reference->samples.begin() + static_cast<std::ptrdiff_t>(i),
                 reference->samples.begin() + static_cast<std::ptrdiff_t>(i + 3));
    }
    EXPECT_EQ(decoded->image.samples8(), rgb);
  }
}

// The size the file states is checked before anything of that size is
// asked for: a 17 × 9 picture that claims 70000 × 70000.
TEST(DecodeHeif, AClaimedSizeBeyondTheLimitIsTooLargeBeforeDecoding) {
  TempDir dir;
  HeifFixture avif = flat(heif_compression_AV1, 8, false, 0);
  avif.width = 17;
  avif.height = 9;
  // The property list is empty, so only ispe changes. At three bytes a pixel the claimed size
  // would need 14.7 thousand million bytes.
  const auto path = dir.write("big.avif", transformed(encode_heif(avif), {}, 70000, 70000));
  EXPECT_EQ(decode_image(path, SourceKind::Avif, false).error(), ConversionError::failed(IMAGE_TOO_LARGE_TEXT));
}

// Balanced and compact JPEGs take libheif's own 4:2:0 planes: what they show
// is what heif-convert shows, within the JPEG's loss, at any size and turn.
TEST(DecodeHeifPlanes, PlanesMadeIntoAJpegShowWhatLibheifShows) {
  const HeifFixture avif = gradient(heif_compression_AV1, 17, 9);
  const HeifFixture heic = gradient(heif_compression_HEVC, 24, 10);
  struct Case {
    const char* name;
    const HeifFixture* fixture;
    std::vector<std::vector<std::uint8_t>> properties;
  };
  const std::vector<Case> cases = {
      {"AVIF of odd size", &avif, {}},
      {"AVIF rotated 90", &avif, {irot(1)}},
      {"AVIF cropped", &avif, {clap(11, 5, 1, -1)}},
      {"HEIC", &heic, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("p.heic", transformed(encode_heif(*c.fixture), c.properties));
    const auto planes = decode_heif_planes(testing::read_bytes(path));
    // Two levels: the outer one tells whether the file could be read, the inner one whether its
    // picture can be given as planes.
    ASSERT_TRUE(planes.has_value());
    ASSERT_TRUE(planes->has_value());
    auto jpeg = encode_jpeg_planes(std::move((*planes)->planes), Preset::Balanced);
    ASSERT_TRUE(jpeg.has_value());
    const auto facts = testing::read_jpeg(dir.write("p.jpg", *jpeg));
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->progressive);
    // Luma sampled 2 × 2 is 4:2:0.
    EXPECT_EQ(facts->luma_h_sampling, 2);
    EXPECT_EQ(facts->luma_v_sampling, 2);

    const auto reference = shown_by_heif_convert(dir, path);
    ASSERT_TRUE(reference);
    ASSERT_EQ(facts->pixels.width, reference->width);
    ASSERT_EQ(facts->pixels.height, reference->height);
    // The sum runs over three channels of every pixel and is divided by their number. For 17 × 9
    // that is 459 samples, so the sum has to stay below 2754.
    double difference = 0;
    for (std::uint32_t y = 0; y < reference->height; ++y) {
      for (std::uint32_t x = 0; x < reference->width; ++x) {
        for (int k = 0; k < 3; ++k) difference += std::abs(facts->pixels.at(x, y)[k] - reference->at(x, y)[k]);
      }
    }
    // Within the loss of quality 85 and of halving the fixture's full chroma.
    EXPECT_LT(difference / (reference->width * reference->height * 3.0), 6.0);
  }
}

// A picture that does not qualify is a success without planes, not an error, so a caller can go on
// to the RGB decoder. Rotation alone does not disqualify it; more than 8 bits or an alpha channel
// does. Bytes that are no HEIF at all are an error.
TEST(DecodeHeifPlanes, OtherPicturesAreLeftToTheRgbDecoder) {
  const HeifFixture plain = flat(heif_compression_AV1, 8, false, 100);
  struct Case {
    const char* name;
    HeifFixture fixture;
    std::vector<std::vector<std::uint8_t>> properties;
    bool planes;
  };
  const std::vector<Case> cases = {
      {"8 bits", plain, {}, true},
      {"8 bits, rotated", plain, {irot(1)}, true},
      {"10 bits", flat(heif_compression_HEVC, 10, false, 500), {}, false},
      {"with alpha", flat(heif_compression_HEVC, 8, true, 100, 200), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto planes = decode_heif_planes(transformed(encode_heif(c.fixture), c.properties));
    ASSERT_TRUE(planes.has_value()) << static_cast<int>(planes.error().kind()) << planes.error().text();
    EXPECT_EQ(planes->has_value(), c.planes);
  }
  EXPECT_EQ(decode_heif_planes(std::vector<std::uint8_t>{1, 2, 3}).error(), ConversionError::corrupt());
}

}  // namespace
}  // namespace velmarind::engine::raster
