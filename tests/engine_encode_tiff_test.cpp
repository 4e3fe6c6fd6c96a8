/*
 * Checks encode_tiff by taking its output apart in several independent ways. read_directory parses
 * the little-endian directory by hand, and numbers, ascii and inflate_strips turn its entries into
 * values that can be compared. libtiff and exiftool then read files from a temporary directory, to
 * show that other programs see the same picture and texts. A further test compares the bytes with
 * a reference file that libtiff writes in whole_file_tiff, and the last one makes the output
 * device refuse writes.
 */
#include "engine/raster/encode_tiff.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <tiffio.h>
#include <zlib.h>

#include "engine/raster/exif.hpp"
#include "support/media_files.hpp"
#include "support/memory_file.hpp"
#include "support/temp_dir.hpp"
#include <fcntl.h>

namespace velmarind::engine::raster {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A reader of our own for the one little-endian directory the writer makes.
struct Entry {
  // The numeric field type from the file. It decides how many bytes one element takes.
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  // The raw bytes in file order, whether they were stored inside the entry or elsewhere in the
  // file.
  Bytes value;
};

// Reads size bytes, at most 4, as a little-endian number by starting at the highest one: 02 01
// gives 0x0102. at() throws when the position lies past the end, so a bad offset stops the test
// instead of reading stray memory.
std::uint32_t le(const Bytes& b, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

// The file encode_tiff writes, read back whole.
std::expected<Bytes, ConversionError> tiff_of(WorkingImage image, const std::optional<Bytes>& icc_profile,
                                              const std::optional<Bytes>& exif) {
  testing::MemoryFile out;
  auto length = encode_tiff(std::move(image), icc_profile, exif, out);
  if (!length) return std::unexpected(length.error());
  auto bytes = out.bytes();
  // The reported length must cover the whole file, including anything written back into earlier
  // places.
  EXPECT_EQ(*length, bytes.size());
  return bytes;
}

// Follows the header's offset to the directory: a 2-byte count, 12 bytes per entry, then the
// offset of the next directory. The result is keyed by tag, so it comes out in ascending order
// whatever the order in the file, and a repeated tag would keep only its last entry.
std::map<std::uint16_t, Entry> read_directory(const Bytes& file) {
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'I', 'I', 42, 0}));
  const std::size_t directory = le(file, 4, 4);
  const std::size_t count = le(file, directory, 2);
  std::map<std::uint16_t, Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = directory + 2 + 12 * i;
    Entry entry{static_cast<std::uint16_t>(le(file, at + 2, 2)), le(file, at + 4, 4), {}};
    // Element sizes: 2 for SHORT, 4 for LONG, 8 for RATIONAL, and 1 for the byte-like types such
    // as BYTE and ASCII. Another multi-byte type would need its own case here.
    const std::size_t unit = entry.type == 3 ? 2 : entry.type == 4 ? 4 : entry.type == 5 ? 8 : 1;
    const std::size_t size = unit * entry.count;
    // A value of up to 4 bytes sits in the entry itself; a longer one is replaced by its offset.
    // One SHORT is inline, but the three bit depths of an RGB image take 6 bytes and are stored
    // elsewhere.
    const std::size_t from = size <= 4 ? at + 8 : le(file, at + 8, 4);
    entry.value.assign(file.begin() + static_cast<std::ptrdiff_t>(from),
                       file.begin() + static_cast<std::ptrdiff_t>(from + size));
    entries[static_cast<std::uint16_t>(le(file, at, 2))] = entry;
  }
  EXPECT_EQ(le(file, directory + 2 + 12 * count, 4), 0u) << "one directory only";
  return entries;
}

// Meant for SHORT and LONG entries. Other types are cut into 4-byte pieces, so a RATIONAL would
// appear as its numerator and denominator.
std::vector<std::uint32_t> numbers(const Entry& entry) {
  std::vector<std::uint32_t> out;
  const int unit = entry.type == 3 ? 2 : 4;
  for (std::size_t at = 0; at < entry.value.size(); at += static_cast<std::size_t>(unit)) {
    out.push_back(le(entry.value, at, unit));
  }
  return out;
}

// Every strip inflated with zlib and joined.
Bytes inflate_strips(const Bytes& file, const std::map<std::uint16_t, Entry>& entries, std::size_t expected) {
  // 273 holds the strip offsets and 279 their compressed sizes; entry i of both describes the same
  // strip.
  const auto offsets = numbers(entries.at(273));
  const auto sizes = numbers(entries.at(279));
  Bytes out(expected);
  std::size_t filled = 0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // Each strip may fill only the room that is left, so strips holding more than expected make
    // uncompress fail, and strips holding less are caught by the total below.
    uLongf length = out.size() - filled;
    EXPECT_EQ(uncompress(out.data() + filled, &length, file.data() + offsets[i], sizes[i]), Z_OK);
    filled += length;
  }
  EXPECT_EQ(filled, expected);
  return out;
}

std::string ascii(const Entry& entry) { return std::string(entry.value.begin(), entry.value.end()); }

// Must stay ascending, because it is compared with the sorted output of tags_of. 339 must stay
// last too: the alpha case inserts 338 just before the final element.
const std::vector<std::uint16_t> kImageTags = {256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 296, 339};

std::vector<std::uint16_t> tags_of(const std::map<std::uint16_t, Entry>& entries) {
  std::vector<std::uint16_t> tags;
  for (const auto& [tag, entry] : entries) tags.push_back(tag);
  return tags;
}

// Comparing the complete tag list catches extra tags as well as absent ones, which looking up
// single tags would not.
TEST(EncodeTiff, EachLayoutIsWrittenWithExactlyTheImageTags) {
  struct Case {
    WorkingImage image;
    std::uint32_t bits;
    Bytes raw;  // the samples as stored, little-endian
  };
  const Case cases[] = {
      {{2, 1, PixelLayout::RGB8, Bytes{1, 2, 3, 4, 5, 6}}, 8, {1, 2, 3, 4, 5, 6}},
      {{1, 1, PixelLayout::RGBA8, Bytes{1, 2, 3, 4}}, 8, {1, 2, 3, 4}},
      {{1, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{0x0102, 0x0304, 0xFFFE}}, 16,
       {0x02, 0x01, 0x04, 0x03, 0xFE, 0xFF}},
      {{1, 1, PixelLayout::RGBA16, std::vector<std::uint16_t>{1, 2, 3, 0x8000}}, 16, {1, 0, 2, 0, 3, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.image.layout));
    auto encoded = tiff_of(c.image, std::nullopt, std::nullopt);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    const auto entries = read_directory(*encoded);
    const std::uint32_t channels = channel_count(c.image.layout);
    std::vector<std::uint16_t> tags = kImageTags;
    if (channels == 4) {
      tags.insert(tags.end() - 1, 338);
      EXPECT_EQ(numbers(entries.at(338)), std::vector<std::uint32_t>{2}) << "unassociated alpha";
    }
    EXPECT_EQ(tags_of(entries), tags);
    EXPECT_EQ(numbers(entries.at(256)), std::vector<std::uint32_t>{c.image.width});
    EXPECT_EQ(numbers(entries.at(257)), std::vector<std::uint32_t>{c.image.height});
    // One depth per channel, so RGBA16 expects {16, 16, 16, 16}.
    EXPECT_EQ(numbers(entries.at(258)), std::vector<std::uint32_t>(channels, c.bits));
    // 8 is the Deflate compression whose strips are zlib streams, which is why inflate_strips can
    // use uncompress.
    EXPECT_EQ(numbers(entries.at(259)), std::vector<std::uint32_t>{8});
    EXPECT_EQ(numbers(entries.at(262)), std::vector<std::uint32_t>{2});
    EXPECT_EQ(numbers(entries.at(277)), std::vector<std::uint32_t>{channels});
    EXPECT_EQ(numbers(entries.at(339)), std::vector<std::uint32_t>(channels, 1));
    EXPECT_EQ(numbers(entries.at(296)), std::vector<std::uint32_t>{1});
    // A RATIONAL is two 4-byte numbers, here 1/1. Together with unit 1 in tag 296, meaning no
    // absolute unit, it states square pixels without claiming a print size.
    EXPECT_EQ(entries.at(282).value, (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(entries.at(283).value, (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(inflate_strips(*encoded, entries, c.raw.size()), c.raw);
  }
}

TEST(EncodeTiff, StripsHoldAboutAMillionBytesAndUseDeflateLevelSix) {
  // 1000 × 3 bytes per row: ⌈1,000,000 / 3000⌉ = 334 rows per strip.
  const std::uint32_t width = 1000;
  const std::uint32_t height = 700;
  Bytes samples(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>((i * 31) >> 4);
  const WorkingImage image{width, height, PixelLayout::RGB8, samples};
  auto encoded = tiff_of(image, std::nullopt, std::nullopt);
  ASSERT_TRUE(encoded.has_value());
  const auto entries = read_directory(*encoded);
  EXPECT_EQ(numbers(entries.at(278)), std::vector<std::uint32_t>{334});
  const auto offsets = numbers(entries.at(273));
  // 700 rows at 334 per strip make strips of 334, 334 and 32 rows.
  ASSERT_EQ(offsets.size(), 3u);
  // zlib's header: level class 2 is the default level 6.
  EXPECT_EQ(encoded->at(offsets[0] + 1) >> 6, 2);
  EXPECT_EQ(inflate_strips(*encoded, entries, samples.size()), samples);
}

// What libtiff itself makes of a file, and what it complained about.
struct LibtiffReading {
  std::vector<std::uint16_t> extra_samples;
  std::vector<std::uint32_t> abgr;  // TIFFReadRGBAImage's raster, bottom row first
  // Collects errors too, since both handlers append here. An empty string therefore means libtiff
  // had nothing at all to say.
  std::string warnings;
};

// Opens the file with handlers of its own, so messages land in the result instead of on stderr.
// The handlers keep a pointer to reading.warnings, so reading has to live until the file is
// closed.
LibtiffReading read_with_libtiff(const std::filesystem::path& file) {
  LibtiffReading reading;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  auto collect = [](TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
    char text[512];
    // Longer messages are cut to 511 characters and still terminated.
    std::vsnprintf(text, sizeof text, format, arguments);
    *static_cast<std::string*>(user_data) += std::string(module ? module : "") + ": " + text + "\n";
    // A nonzero result marks the message as handled, so libtiff does not pass it on to its global
    // handler.
    return 1;
  };
  TIFFOpenOptionsSetWarningHandlerExtR(options, collect, &reading.warnings);
  TIFFOpenOptionsSetErrorHandlerExtR(options, collect, &reading.warnings);
  TIFF* tif = TIFFOpenExt(file.c_str(), "r", options);
  // The options are needed only for the opening call, so they are freed before the result is
  // checked and are released on the failure path too.
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) {
    ADD_FAILURE() << "libtiff cannot open the file: " << reading.warnings;
    return reading;
  }
  std::uint16_t count = 0;
  std::uint16_t* values = nullptr;
  // The array belongs to libtiff and goes away with TIFFClose, so it is copied. An image without
  // the tag leaves extra_samples empty, as the RGB8 case expects.
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &values) == 1) reading.extra_samples.assign(values, values + count);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  reading.abgr.resize(std::size_t{width} * height);
  EXPECT_EQ(TIFFReadRGBAImage(tif, width, height, reading.abgr.data(), 0), 1);
  TIFFClose(tif);
  return reading;
}

TEST(EncodeTiff, LibtiffReadsTransparencyAsStraightAlphaWithoutAWarning) {
  testing::TempDir dir;
  // A raster value packs alpha, blue, green and red from the high byte down, so 0x80000080 is
  // alpha 128 with red 128. The 16-bit case reaches the same value because 32896 is 128 × 257, the
  // 16-bit form of 128. An image without alpha reads as opaque, giving 0xFF030201 for 1, 2, 3.
  const struct {
    WorkingImage image;
    std::vector<std::uint16_t> extra_samples;
    std::uint32_t abgr;  // libtiff's RGBA raster premultiplies: 255,0,0 at 128 gives 128,0,0 at 128
  } cases[] = {
      {{1, 1, PixelLayout::RGBA8, Bytes{255, 0, 0, 128}}, {EXTRASAMPLE_UNASSALPHA}, 0x80000080},
      {{1, 1, PixelLayout::RGBA16, std::vector<std::uint16_t>{65535, 0, 0, 32896}}, {EXTRASAMPLE_UNASSALPHA},
       0x80000080},
      {{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}}, {}, 0xFF030201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.image.layout));
    auto encoded = tiff_of(c.image, std::nullopt, std::nullopt);
    ASSERT_TRUE(encoded.has_value());
    const LibtiffReading reading = read_with_libtiff(dir.write("out.tiff", *encoded));
    EXPECT_EQ(reading.warnings, "");
    EXPECT_EQ(reading.extra_samples, c.extra_samples);
    EXPECT_EQ(reading.abgr, std::vector<std::uint32_t>{c.abgr});
  }
}

// Only the header fields the engine looks at are filled in.
Bytes icc_of_size(std::size_t size) {
  // size must be at least 40 for the two header fields to fit. Bytes from 128 on follow a counting
  // pattern, so a profile that is shifted or cut short does not compare equal.
  Bytes profile(size, 0);
  const std::string rgb = "RGB ";
  const std::string signature = "acsp";
  std::copy(rgb.begin(), rgb.end(), profile.begin() + 16);
  std::copy(signature.begin(), signature.end(), profile.begin() + 36);
  for (std::size_t i = 128; i < size; ++i) profile[i] = static_cast<std::uint8_t>(i);
  return profile;
}

TEST(EncodeTiff, TheProfileAndTheBasicTextsBecomeTagsAndNothingElseOfTheExif) {
  const std::vector<BasicExifPair> pairs = {
      {270, "a description"}, {271, "Canon"}, {272, "EOS"}, {305, "tool 1.0"},
      {306, "2024:01:02 03:04:05"}, {315, "Ana"}, {33432, "(c) Ana"}};
  Bytes exif = build_exif(pairs, std::uint16_t{6});
  const Bytes profile = icc_of_size(300);
  const WorkingImage image{1, 1, PixelLayout::RGB8, Bytes{9, 8, 7}};

  auto encoded = tiff_of(image, profile, exif);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
  const auto entries = read_directory(*encoded);
  // The 13 image tags, the seven texts and the profile in 34675, in ascending order. Orientation,
  // tag 274, is not among them.
  std::vector<std::uint16_t> all = {256, 257, 258, 259, 262, 270, 271, 272, 273, 277, 278, 279,
                                    282, 283, 296, 305, 306, 315, 339, 33432, 34675};
  EXPECT_EQ(tags_of(entries), all);
  EXPECT_EQ(entries.at(34675).type, 1) << "BYTE";
  EXPECT_EQ(entries.at(34675).value, profile);
  for (const auto& pair : pairs) {
    EXPECT_EQ(entries.at(pair.tag).type, 2);
    // An ASCII value counts its closing NUL, so the stored bytes are one longer than the text.
    EXPECT_EQ(ascii(entries.at(pair.tag)), pair.text + '\0');
  }
}

// Needs exiftool on the PATH; without it the output is empty and the comparison fails.
TEST(EncodeTiff, ExiftoolReadsTheTexts) {
  testing::TempDir dir;
  const std::vector<BasicExifPair> pairs = {{271, "Nikon"}, {315, "Luz"}};
  // 2 × 2 pixels with 4 channels make the 16 samples.
  auto encoded = tiff_of(WorkingImage{2, 2, PixelLayout::RGBA16, std::vector<std::uint16_t>(16, 7)},
                             icc_of_size(128), build_exif(pairs, std::nullopt));
  ASSERT_TRUE(encoded.has_value());
  const auto file = dir.write("out.tiff", *encoded);
  // The repeated -s leaves bare values, one per line in the order requested, so the expected
  // output needs no tag names.
  const std::string command = "exiftool -s -s -s -Make -Artist -ImageWidth -BitsPerSample " + file.string();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  EXPECT_EQ(output, "Nikon\nLuz\n2\n16 16 16 16\n");
}

TEST(EncodeTiff, TextsThatTiffCannotHoldAreLeftOutAndTheRestKept) {
  const WorkingImage image{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}};
  // The length is given for the second text because a plain literal would end at its inner NUL and
  // become just "a".
  for (const std::string& text : {std::string("Jos\xC3\xA9 Hern\xC3\xA1ndez"), std::string("a\0b", 3)}) {
    // The literal is split after \xB1 because a hex escape takes in all hex digits that follow,
    // and "ada" consists of them. Tag 270 is not ASCII in either round, while 315 changes between
    // a non-ASCII text and one with an inner NUL.
    const std::vector<BasicExifPair> pairs = {{270, "Ca\xC3\xB1" "ada"}, {271, "Canon"}, {315, text}};
    const Bytes exif = build_exif(pairs, std::nullopt);
    const TiffTexts texts = tiff_texts(exif);
    EXPECT_TRUE(texts.left_out);
    EXPECT_EQ(texts.kept, (std::vector<BasicExifPair>{{271, "Canon"}}));
    auto encoded = tiff_of(image, std::nullopt, exif);
    // Dropping texts is not an error: the image is still written, with whatever could be kept.
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    const auto entries = read_directory(*encoded);
    EXPECT_FALSE(entries.contains(270));
    EXPECT_FALSE(entries.contains(315));
    EXPECT_EQ(ascii(entries.at(271)), std::string("Canon\0", 6));
  }
  // Trailing NULs are gone before the texts are looked at.
  const std::vector<BasicExifPair> padded = {{271, std::string("Canon\0\0", 7)}};
  // Two trailing NULs do not count as a text left out, and the file below ends up with exactly
  // one.
  EXPECT_FALSE(tiff_texts(build_exif(padded, std::nullopt)).left_out);
  auto encoded = tiff_of(image, std::nullopt, build_exif(padded, std::nullopt));
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(ascii(read_directory(*encoded).at(271)), std::string("Canon\0", 6));
}

// "IM" is neither of the two byte-order marks and no directory offset follows. The block is passed
// over and the file has just the image tags.
TEST(EncodeTiff, AnUnreadableExifBlockGivesNoTexts) {
  auto encoded = tiff_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}}, std::nullopt,
                             Bytes{'I', 'M', 42, 0});
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(tags_of(read_directory(*encoded)), kImageTags);
}

// ---------------------------------------------------------------------------
// The file written strip by strip is the one the whole-file road made:
// libtiff with the same tags, the profile's type then set to BYTE.

Bytes whole_file_tiff(const WorkingImage& image, const std::optional<Bytes>& icc, const std::vector<BasicExifPair>& texts) {
  // Writes the reference through libtiff and then corrects one field in the finished bytes. Tags
  // and strip size have to match those of encode_tiff, since the files are compared whole. texts
  // takes the pairs directly, so it must already hold only what the encoder would keep.
  testing::TempDir dir;
  const auto path = dir / "reference.tiff";
  // "l" forces little-endian output on any machine, which le and the comparison depend on.
  TIFF* t = TIFFOpen(path.c_str(), "wl");
  const bool deep = is_16_bit(image.layout);
  const unsigned channels = channel_count(image.layout);
  const std::uint64_t row_bytes = std::uint64_t{image.width} * channels * (deep ? 2 : 1);
  // Rounds up so that a strip holds at least a million bytes before compression, the last one
  // excepted. At 800 RGB8 pixels a row is 2400 bytes, giving 417 rows per strip.
  const auto rows_per_strip = static_cast<std::uint32_t>((1'000'000 + row_bytes - 1) / row_bytes);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // This setting belongs to the Deflate codec and exists only once the compression has been
  // chosen, so it can't move above the previous line.
  TIFFSetField(t, TIFFTAG_ZIPQUALITY, 6);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, deep ? 16u : 8u);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 1.0);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
  const std::uint16_t straight_alpha = EXTRASAMPLE_UNASSALPHA;
  if (channels == 4) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &straight_alpha);
  // The arguments are variadic, so the count must be cast to the 32-bit type libtiff reads; a
  // plain size_t would have the wrong width.
  if (icc) TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc->size()), icc->data());
  for (const BasicExifPair& pair : texts) TIFFSetField(t, pair.tag, pair.text.c_str());
  const auto* samples = deep ? reinterpret_cast<const std::uint8_t*>(image.samples16().data()) : image.samples8().data();
  for (std::uint32_t strip = 0, row = 0; row < image.height; ++strip, row += rows_per_strip) {
    // The last strip takes only the rows that remain: 900 rows at 417 per strip leave 66.
    const std::uint32_t rows = std::min(rows_per_strip, image.height - row);
    TIFFWriteEncodedStrip(t, strip, const_cast<std::uint8_t*>(samples + row * row_bytes),
                          static_cast<tmsize_t>(rows * row_bytes));
  }
  TIFFWriteDirectory(t);
  TIFFClose(t);
  Bytes file = testing::read_bytes(path);
  const std::size_t directory = le(file, 4, 4);
  // libtiff stores the profile as UNDEFINED, whereas the encoder writes BYTE. Both have one-byte
  // elements, so changing the type leaves count and offset valid, and writing the low byte is
  // enough because the high one is already zero.
  for (std::size_t i = 0, count = le(file, directory, 2); i < count; ++i) {
    const std::size_t at = directory + 2 + 12 * i;
    if (le(file, at, 2) == 34675) file[at + 2] = TIFF_BYTE;
  }
  return file;
}

TEST(EncodeTiff, TheFileIsTheOneTheWholeFileWriterMade) {
  const std::vector<BasicExifPair> pairs = {{271, "Canon"}, {306, "2024:01:02 03:04:05"}, {315, "Ana"}};
  const Bytes exif = build_exif(pairs, std::uint16_t{1});
  for (const PixelLayout layout : {PixelLayout::RGB8, PixelLayout::RGBA8, PixelLayout::RGB16, PixelLayout::RGBA16}) {
    SCOPED_TRACE(static_cast<int>(layout));
    // Several strips of about a million bytes each.
    const WorkingImage image = testing::photo_image(800, 900, layout);
    for (const bool with_metadata : {false, true}) {
      const std::optional<Bytes> icc = with_metadata ? std::optional(icc_of_size(700)) : std::nullopt;
      // The encoder has to pull the texts out of the Exif block, while the reference gets the
      // pairs themselves, so the comparison covers the extraction as well.
      auto streamed = tiff_of(image, icc, with_metadata ? std::optional(exif) : std::nullopt);
      ASSERT_TRUE(streamed.has_value()) << streamed.error().text();
      const Bytes expected = whole_file_tiff(image, icc, with_metadata ? pairs : std::vector<BasicExifPair>{});
      // With a single strip, writing strip by strip and writing in one go would hardly differ, so
      // more than one is required.
      EXPECT_GT(numbers(read_directory(*streamed).at(273)).size(), 1u);
      EXPECT_TRUE(*streamed == expected) << "sizes " << streamed->size() << " and " << expected.size();
    }
  }
}

TEST(EncodeTiff, AWriteThatFailsIsTheSystemsError) {
  // The device accepts the open and refuses the writes with "no space left", so the failure has to
  // travel out of the encoder as an Io error with its system cause intact.
  auto full = platform::File(::open("/dev/full", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(full.is_open());
  auto encoded = encode_tiff(testing::photo_image(64, 64, PixelLayout::RGB8), std::nullopt, std::nullopt, full);
  ASSERT_FALSE(encoded.has_value());
  ASSERT_EQ(encoded.error().kind(), ConversionError::Kind::Io) << encoded.error().text();
  EXPECT_EQ(encoded.error().system_error().kind(), platform::ErrorKind::StorageFull);
}

}  // namespace
}  // namespace velmarind::engine::raster
