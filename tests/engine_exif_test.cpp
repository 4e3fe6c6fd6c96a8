/*
 * Checks reading, filtering and writing of the small TIFF structure that holds EXIF data. Blocks
 * are either spelled out byte by byte or put together with BlockWriter, so that one field at a
 * time can be wrong, and then go to read_exif_ifd0 or read_exif_orientation. The build_exif tests
 * compare exact bytes and also send the result back through the reader and
 * keep_basic_exif_entries, which ties the two directions together. Positions in the expectations
 * count from the byte-order mark at 0.
 */
#include "engine/raster/exif.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmarind::engine::raster {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes a view with its own length, so NUL bytes inside the text are carried over.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes a TIFF structure by hand, in either byte order, so that a test can
// say exactly which field is wrong.
class BlockWriter {
 public:
  // Writes the byte-order mark and the number 42. The caller goes on with the directory offset,
  // the entry count, the entries and the offset of the next directory, and nothing checks that the
  // count matches.
  explicit BlockWriter(bool little) : little_(little) {
    bytes_ = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    u16(42);
  }
  BlockWriter& u16(std::uint32_t v) {
    put(v, 2);
    return *this;
  }
  BlockWriter& u32(std::uint32_t v) {
    put(v, 4);
    return *this;
  }
  BlockWriter& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // tag, type, count, then the 4-byte value field as given (already in order).
  BlockWriter& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const Bytes& field) {
    u16(tag).u16(type).u32(count);
    Bytes f = field;
    // Short values sit at the start of the field in both byte orders, with zeros behind them; a
    // field longer than four bytes would be cut.
    f.resize(4, 0);
    return raw(f);
  }
  // For values too long for the entry. The offset is a number, so unlike the field above it is
  // written in the block's byte order.
  BlockWriter& entry_at(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t offset) {
    return u16(tag).u16(type).u32(count).u32(offset);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  // Writes the low n bytes of v. Tag 274 is 0x0112, so two bytes come out as 12 01 in
  // little-endian order and 01 12 in big-endian.
  void put(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = little_ ? 8 * i : 8 * (n - 1 - i);
      bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  bool little_;
  Bytes bytes_;
};

TEST(ReadExifIfd0, ReadsBothByteOrdersWithValuesAndTheirPositions) {
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    // Directory at 8 with two entries; the 6-byte Make lies after it at 38.
    BlockWriter w(little);
    // The layout is 8 bytes of header, 2 of count, two entries of 12 and 4 for the next offset,
    // which puts the text at 38.
    w.u32(8).u16(2);
    w.entry_at(271, 2, 6, 38);
    w.entry(274, 3, 1, little ? Bytes{6, 0} : Bytes{0, 6});
    w.u32(0).raw(bytes_of(std::string("Canon\0", 6)));
    const auto directory = read_exif_ifd0(w.bytes());
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->little_endian, little);
    ASSERT_EQ(directory->entries.size(), 2u);
    // The position is that of the value field inside the entry, 10 + 8 = 18, even though the text
    // itself lies at 38.
    EXPECT_EQ(directory->entries[0], (ExifEntry{271, 2, bytes_of(std::string("Canon\0", 6)), 18}));
    // A short comes back as its two bytes in file order, without the padding of the field.
    EXPECT_EQ(directory->entries[1], (ExifEntry{274, 3, little ? Bytes{6, 0} : Bytes{0, 6}, 30}));
    EXPECT_EQ(read_exif_orientation(w.bytes()), 6);
  }
}

TEST(ReadExifIfd0, RefusesBadHeaders) {
  // The smallest block accepted: it ends after an entry count of zero, so the offset of a next
  // directory may be absent.
  const Bytes good = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
  ASSERT_TRUE(read_exif_ifd0(good));
  const struct {
    const char* name;
    Bytes block;
  } cases[] = {
      {"empty", {}},
      {"one byte", {'I'}},
      {"IM", {'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}},
      {"MI", {'M', 'I', 0, 42, 0, 0, 0, 8, 0, 0}},
      {"XX", {'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0}},
      {"no 42", {'I', 'I'}},
      {"41", {'I', 'I', 41, 0, 8, 0, 0, 0, 0, 0}},
      {"42 in the other order", {'I', 'I', 0, 42, 8, 0, 0, 0, 0, 0}},
      {"seven bytes", {'I', 'I', 42, 0, 8, 0, 0}},
      {"directory offset at the end", {'I', 'I', 42, 0, 9, 0, 0, 0, 0, 0}},
      {"directory offset far out", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
  };
  // With the directory offset at 9 in a block of 10 bytes, one byte is left for the two-byte
  // count. A 42 written in the other order reads as 10752.
  for (const auto& c : cases) EXPECT_FALSE(read_exif_ifd0(c.block)) << c.name;
}

TEST(ReadExifIfd0, GivesAnEmptyListForNoEntries) {
  const auto directory = read_exif_ifd0(Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0});
  // No entries is a valid result, distinct from the empty optional that stands for a refused
  // block.
  ASSERT_TRUE(directory);
  EXPECT_FALSE(directory->little_endian);
  EXPECT_TRUE(directory->entries.empty());
}

TEST(ReadExifIfd0, RefusesTheWholeBlockWhenAnyEntryOverruns) {
  const auto two_good = [] {
    BlockWriter w(true);
    // Announces three entries but writes two, 34 bytes in all; each case supplies the third or
    // leaves it broken.
    w.u32(8).u16(3);
    w.entry(270, 2, 4, bytes_of("abc"));
    w.entry(274, 3, 1, {1, 0});
    return w;
  };
  const struct {
    const char* name;
    Bytes block;
  } cases[] = {
      {"third entry's value offset past the end", two_good().entry_at(271, 2, 10, 50).u32(0).bytes()},
      {"third entry's value offset wraps", two_good().entry_at(271, 2, 10, 0xFFFFFFF8).u32(0).bytes()},
      {"third entry's huge count", two_good().entry_at(271, 12, 0xFFFFFFFF, 8).u32(0).bytes()},
      {"third entry missing", two_good().bytes()},
      {"third entry cut inside its tag", two_good().raw({0x0F}).bytes()},
      {"third entry cut before its count", two_good().u16(271).u16(2).bytes()},
      {"third entry cut inside its inline value", two_good().u16(271).u16(2).u32(4).raw({'a', 'b'}).bytes()},
      {"third entry cut inside its offset", two_good().u16(271).u16(2).u32(9).raw({0, 0}).bytes()},
  };
  // Sizes and offsets must not wrap at 32 bits. Offset 0xFFFFFFF8 plus 10 bytes would become 2,
  // and 0xFFFFFFFF doubles of 8 bytes at offset 8 would appear to end at 0.
  for (const auto& c : cases) EXPECT_FALSE(read_exif_ifd0(c.block)) << c.name;

  // The entry of the first case becomes valid once its ten bytes exist, from 50 to 60. The bytes
  // are copied here, before the temporary writer they belong to is destroyed.
  const auto complete = two_good().entry_at(271, 2, 10, 50).u32(0).raw(bytes_of("0123456789")).bytes();
  const auto directory = read_exif_ifd0(complete);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->entries.size(), 3u);
}

TEST(ReadExifIfd0, EveryCutOfABuiltBlockIsRefused) {
  const BasicExifPair pairs[] = {{306, "2024:01:02 03:04:05"}, {271, "Canon"}};
  const auto block = build_exif(pairs, 1);
  ASSERT_TRUE(read_exif_ifd0(block));
  // The date is the last value and ends exactly at the end of the block, so there is no padding
  // that could be cut without loss.
  for (std::size_t n = 0; n < block.size(); ++n) {
    EXPECT_FALSE(read_exif_ifd0(std::span(block).first(n))) << n << " bytes";
  }
}

TEST(ReadExifIfd0, PassesOverUnknownTypesAndReadsOn) {
  BlockWriter w(true);
  w.u32(8).u16(3);
  w.entry(271, 13, 1, {1, 2, 3, 4});
  w.entry(272, 0, 1, {});
  w.entry(305, 7, 3, {'a', 'b', 'c'});
  w.u32(0);
  const auto directory = read_exif_ifd0(w.bytes());
  ASSERT_TRUE(directory);
  ASSERT_EQ(directory->entries.size(), 1u);
  // Skipped entries still take up their 12 bytes: the third starts at 34 and its value field at
  // 42.
  EXPECT_EQ(directory->entries[0], (ExifEntry{305, 7, {'a', 'b', 'c'}, 42}));
}

TEST(ReadExifOrientation, TakesTheFirstShortOrientationWithAValue) {
  // The callback writes the entry count and the entries; the header and the closing offset are
  // shared by the cases.
  const auto block = [](bool little, auto&& add) {
    BlockWriter w(little);
    w.u32(8);
    add(w);
    w.u32(0);
    return w.bytes();
  };
  // The first entry has the right tag but is a long, type 4, so the search goes on to the short.
  EXPECT_EQ(read_exif_orientation(block(true, [](BlockWriter& w) {
              w.u16(2).entry(274, 4, 1, {3, 0, 0, 0}).entry(274, 3, 1, {6, 0});
            })),
            6);
  EXPECT_EQ(read_exif_orientation(block(true, [](BlockWriter& w) { w.u16(1).entry(274, 3, 0, {}); })), 1);
  EXPECT_EQ(read_exif_orientation(block(true, [](BlockWriter& w) {
              w.u16(2).entry(274, 3, 0, {}).entry(274, 3, 1, {5, 0});
            })),
            5);
  EXPECT_EQ(read_exif_orientation(block(false, [](BlockWriter& w) { w.u16(1).entry(274, 3, 1, {0, 8}); })), 8);
  // The value is returned as read, without a range check: 0 and 2048 come through although
  // orientations run from 1 to 8, so callers have to cope with them.
  EXPECT_EQ(read_exif_orientation(block(true, [](BlockWriter& w) { w.u16(1).entry(274, 3, 1, {0, 8}); })), 2048);
  EXPECT_EQ(read_exif_orientation(block(true, [](BlockWriter& w) { w.u16(1).entry(274, 3, 1, {0, 0}); })), 0);
  EXPECT_EQ(read_exif_orientation(block(true, [](BlockWriter& w) { w.u16(1).entry(271, 3, 1, {6, 0}); })), 1);
  // A block that cannot be read gives 1, the same answer as one without an orientation.
  EXPECT_EQ(read_exif_orientation(Bytes{'I', 'M', 42, 0}), 1);
}

TEST(KeepBasicExifEntries, KeepsBasicAsciiTextsWithoutTrailingNuls) {
  const auto entry = [](std::uint16_t tag, std::uint16_t type, std::string_view value) {
    return ExifEntry{tag, type, bytes_of(value), 0};
  };
  using namespace std::string_view_literals;
  const auto pairs = keep_basic_exif_entries({
      entry(271, 2, "Canon\0\0\0"sv),
      entry(272, 2, "\0\0"sv),
      entry(271, 7, "Nikon"sv),
      entry(274, 2, "not basic"sv),
      entry(315, 2, "a\0b\0"sv),
      entry(305, 2, "caf\xE9"sv),
      entry(270, 2, ""sv),
      entry(271, 2, "Second make"sv),
      entry(33432, 2, "(c) someone"sv),
  });
  // Pairs keep the input order and repeated tags. A NUL inside the text stays while those at its
  // end go, a text with nothing left is dropped, and a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(pairs, (std::vector<BasicExifPair>{{271, "Canon"},
                                               {315, std::string("a\0b", 3)},
                                               {305, "caf\xEF\xBF\xBD"},
                                               {271, "Second make"},
                                               {33432, "(c) someone"}}));
}

TEST(BuildExif, WritesAnEmptyDirectory) {
  EXPECT_EQ(build_exif({}, std::nullopt), (Bytes{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BuildExif, WritesAnOrientationAlone) {
  EXPECT_EQ(build_exif({}, 6), (Bytes{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
                                      0, 0, 0, 0}));
}

TEST(BuildExif, SortsEntriesAndPlacesLongValuesAfterTheDirectory) {
  const std::string date = "2024:05:06 07:08:09";
  const BasicExifPair pairs[] = {{306, date}, {271, "Canon"}};
  const auto block = build_exif(pairs, 1);
  // 8 header, 2 count, 3 × 12 entries, 4 next offset, then 6 and 20 bytes of text: 76.
  ASSERT_EQ(block.size(), 76u);

  Bytes expected = {0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 3, 0};
  const Bytes entries[] = {
      {0x0F, 0x01, 2, 0, 6, 0, 0, 0, 50, 0, 0, 0},   // 271 Make, 6 bytes at 50
      {0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0},    // 274 Orientation 1
      {0x32, 0x01, 2, 0, 20, 0, 0, 0, 56, 0, 0, 0},  // 306 DateTime, 20 bytes at 56
  };
  for (const auto& e : entries) expected.insert(expected.end(), e.begin(), e.end());
  expected.insert(expected.end(), {0, 0, 0, 0});
  for (const char ch : std::string("Canon")) expected.push_back(static_cast<std::uint8_t>(ch));
  expected.push_back(0);
  for (const char ch : date) expected.push_back(static_cast<std::uint8_t>(ch));
  expected.push_back(0);
  EXPECT_EQ(block, expected);

  const auto directory = read_exif_ifd0(block);
  ASSERT_TRUE(directory);
  EXPECT_EQ(keep_basic_exif_entries(directory->entries),
            (std::vector<BasicExifPair>{{271, "Canon"}, {306, date}}));
  // The orientation has its own reader and does not turn up among the basic pairs above.
  EXPECT_EQ(read_exif_orientation(block), 1);
}

TEST(BuildExif, PadsOddValuesToEvenOffsets) {
  const BasicExifPair sony[] = {{271, "Sony"}};
  const auto block = build_exif(sony, std::nullopt);
  // Sony and its NUL are 5 bytes, one too many for the entry, so they start at 26 and a pad byte
  // brings the end from 31 to 32.
  ASSERT_EQ(block.size(), 32u);
  EXPECT_EQ(Bytes(block.begin() + 26, block.end()), (Bytes{'S', 'o', 'n', 'y', 0, 0}));

  // Equal tags must keep the order in which they were given, so the sort has to be stable.
  const BasicExifPair two[] = {{272, "Model"}, {271, "Sony"}, {271, "Sony again"}};
  const auto longer = build_exif(two, std::nullopt);
  const auto directory = read_exif_ifd0(longer);
  ASSERT_TRUE(directory);
  ASSERT_EQ(directory->entries.size(), 3u);
  for (const auto& entry : directory->entries) {
    // The two low bytes of the little-endian offset are enough for a block this small.
    const std::uint32_t offset = longer[entry.value_position] | longer[entry.value_position + 1] << 8;
    EXPECT_EQ(offset % 2, 0u);
  }
  EXPECT_EQ(keep_basic_exif_entries(directory->entries),
            (std::vector<BasicExifPair>{{271, "Sony"}, {271, "Sony again"}, {272, "Model"}}));
}

TEST(BuildExif, KeepsShortTextsInsideTheEntry) {
  const BasicExifPair pairs[] = {{315, "Ana"}};
  const auto block = build_exif(pairs, std::nullopt);
  // Three letters and the NUL fill the four-byte field exactly, so nothing follows the directory.
  EXPECT_EQ(block.size(), 26u);
  EXPECT_EQ(Bytes(block.begin() + 10, block.begin() + 22), (Bytes{0x3B, 0x01, 2, 0, 4, 0, 0, 0, 'A', 'n', 'a', 0}));
}

TEST(StripExifHeader, RemovesOneLeadingHeader) {
  using namespace std::string_view_literals;
  // The inputs need the sv suffix: a view made from a plain literal would end at the first NUL.
  const auto strip = [](std::string_view s) {
    const auto bytes = bytes_of(s);
    const auto out = strip_exif_header(bytes);
    return std::string(out.begin(), out.end());
  };
  EXPECT_EQ(strip("Exif\0\0Exif\0\0II"sv), std::string("Exif\0\0II"sv));
  EXPECT_EQ(strip("Exif\0\0"sv), "");
  EXPECT_EQ(strip("Exif\0"sv), std::string("Exif\0"sv));
  EXPECT_EQ(strip("Exif\0\1II"sv), std::string("Exif\0\1II"sv));
  EXPECT_EQ(strip("II*\0"sv), std::string("II*\0"sv));
}

}  // namespace
}  // namespace velmarind::engine::raster
