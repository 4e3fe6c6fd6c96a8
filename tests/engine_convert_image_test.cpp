/*
 * Checks how a decoded picture is fitted to its target format, first on small pictures built in
 * memory, then by converting real files. The first group passes hand-made samples, profiles and
 * EXIF blocks through adapt_to_target or encode_adapted and compares exact pixels and notes. The
 * second group makes source files with outside tools, runs convert_job through the ConvertJob
 * fixture, and reads the results back with ffmpeg and exiftool, so the engine's own decoders don't
 * judge its encoders. It needs those two tools on the path, and libheif with HEVC and AV1
 * encoders. Lossy results are compared within a tolerance, in-memory ones exactly.
 */
#include "engine/raster/convert_image.hpp"
#include "engine/target_format.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <libheif/heif.h>

#include "engine/convert_job.hpp"
#include "engine/output_names.hpp"
#include "engine/raster/encode_png.hpp"
#include "support/memory_file.hpp"
#include "engine/raster/exif.hpp"
#include "support/temp_dir.hpp"

// x265 keeps some allocations until a process-wide clean-up that libheif
// never calls; only the HEIC fixture's encoding reaches it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace velmarind::engine::raster {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The texts are spelled out here instead of being taken from the engine, so a change to the
// engine's wording makes these tests fail.
constexpr char JPEG_TRANSPARENCY_NOTE[] = "JPEG no admite transparencia: se rellenó con fondo blanco.";
constexpr char JPEG_DEPTH_NOTE[] = "JPEG guarda 8 bits por canal: se redujo desde 16 bits.";
constexpr char WEBP_DEPTH_NOTE[] = "WEBP guarda 8 bits por canal: se redujo desde 16 bits.";

// The result is dereferenced without a check, so the name must be one that find_target_format
// knows.
const TargetFormat& target_row(std::string_view name) { return *find_target_format(name); }

// Profile, EXIF block and notes stay at their defaults; a test that needs them sets them on the
// result before adapting it.
DecodedImage decoded_of(WorkingImage image) {
  DecodedImage decoded;
  decoded.image = std::move(image);
  return decoded;
}

// Makes a picture one pixel high whose width follows from the sample count: 16 samples give 4
// pixels. The count should be a multiple of four, since the division drops a remainder.
WorkingImage rgba8(Bytes samples) {
  const auto pixels = static_cast<std::uint32_t>(samples.size() / 4);
  return WorkingImage{pixels, 1, PixelLayout::RGBA8, std::move(samples)};
}

WorkingImage rgba16(std::vector<std::uint16_t> samples) {
  const auto pixels = static_cast<std::uint32_t>(samples.size() / 4);
  return WorkingImage{pixels, 1, PixelLayout::RGBA16, std::move(samples)};
}

// A profile with only the header fields the engine reads.
Bytes profile(std::size_t size, std::string_view colour_space, std::string_view signature = "acsp") {
  // An ICC header is 128 bytes, with the colour space at offset 16 and the signature at 36. The
  // bounds tests in both loops let a caller ask for a size too short to hold these fields.
  Bytes bytes(size, 0);
  for (std::size_t i = 0; i < 4 && 16 + i < size; ++i) bytes[16 + i] = static_cast<std::uint8_t>(colour_space[i]);
  for (std::size_t i = 0; i < 4 && 36 + i < size; ++i) bytes[36 + i] = static_cast<std::uint8_t>(signature[i]);
  return bytes;
}

// A little-endian block of exactly `size` bytes: one UNDEFINED entry whose
// value fills the rest.
Bytes exif_of_size(std::size_t size, std::uint16_t extra_tag = 0) {
  // A second entry moves the value further back: the 8-byte header, 2-byte count, 12 bytes per
  // entry and 4-byte link give 26 for one entry and 38 for two. The size must be at least that, or
  // the unsigned subtraction for the entry's length wraps round.
  const std::uint16_t count = extra_tag == 0 ? 1 : 2;
  const std::size_t value_at = 8 + 2 + 12 * count + 4;
  Bytes block = {'I', 'I', 42, 0, 8, 0, 0, 0, static_cast<std::uint8_t>(count), 0};
  // Writes one 12-byte directory entry, low byte first to agree with the "II" mark: tag and type
  // take two bytes each, then count and value four each.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t n, std::uint32_t value) {
    for (const std::uint32_t v : {std::uint32_t{tag}, std::uint32_t{type}}) {
      block.push_back(static_cast<std::uint8_t>(v));
      block.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    for (const std::uint32_t v : {n, value}) {
      for (int k = 0; k < 4; ++k) block.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
  };
  entry(37500, 7, static_cast<std::uint32_t>(size - value_at), static_cast<std::uint32_t>(value_at));
  // The extra entry is a single LONG with value 0. It names a sub-directory without supplying one,
  // which is enough for the tests that look only for the tag.
  if (extra_tag != 0) entry(extra_tag, 4, 1, 0);
  // Growing to value_at first adds the four zero bytes that say no further directory follows. The
  // second resize then fills the value with 0xAB; in one step the link would be filled with 0xAB
  // too and point to a directory that isn't there.
  block.resize(value_at, 0);
  block.resize(size, 0xAB);
  return block;
}

TEST(FlattenOntoWhite, BlendsEachSampleWithTheExactRounding) {
  // Each sample becomes (c × a + 255 × (255 − a)) / 255. For 200 under alpha 128 that is (25600 +
  // 32385) / 255 = 227.4, so 227. Alpha 0 gives pure white, alpha 255 leaves the colour alone, and
  // alpha 1 still pulls white down to 254.
  const WorkingImage flat = flatten_onto_white(rgba8({200, 100, 0, 128, 200, 100, 0, 0, 200, 100, 0, 255, 1, 2, 3, 1}));
  EXPECT_EQ(flat.layout, PixelLayout::RGB8);
  EXPECT_EQ(flat.width, 4u);
  EXPECT_EQ(flat.samples8(), (Bytes{227, 177, 127, 255, 255, 255, 200, 100, 0, 254, 254, 254}));
}

TEST(AdaptToTarget, JpegGetsFlattenedRgb8WithTheTransparencyNote) {
  const DecodedImage adapted =
      adapt_to_target(decoded_of(rgba8({200, 100, 0, 128, 10, 20, 30, 255})), SourceKind::Png, target_row("jpeg"), Preset::Balanced);
  EXPECT_EQ(adapted.image, (WorkingImage{2, 1, PixelLayout::RGB8, Bytes{227, 177, 127, 10, 20, 30}}));
  EXPECT_EQ(adapted.notes, std::vector<std::string>{JPEG_TRANSPARENCY_NOTE});
}

TEST(AdaptToTarget, OpaqueRgbaToJpegKeepsItsColoursWithoutANote) {
  // The note depends on the alpha values and not on the layout: the picture has an alpha channel,
  // but every alpha is 255, so dropping the channel loses nothing.
  const DecodedImage adapted =
      adapt_to_target(decoded_of(rgba8({1, 2, 3, 255, 250, 251, 252, 255})), SourceKind::Png, target_row("jpeg"), Preset::Lossless);
  EXPECT_EQ(adapted.image.samples8(), (Bytes{1, 2, 3, 250, 251, 252}));
  EXPECT_EQ(adapted.image.layout, PixelLayout::RGB8);
  EXPECT_TRUE(adapted.notes.empty());
}

TEST(AdaptToTarget, SixteenBitTransparencyToJpegGivesBothNotesInOrder) {
  // The only pixel has alpha 0, so its strong red vanishes and plain white remains. Transparency
  // is reported before depth.
  const DecodedImage adapted =
      adapt_to_target(decoded_of(rgba16({65535, 32768, 0, 0})), SourceKind::Png, target_row("jpeg"), Preset::Balanced);
  EXPECT_EQ(adapted.notes, (std::vector<std::string>{JPEG_TRANSPARENCY_NOTE, JPEG_DEPTH_NOTE}));
  EXPECT_EQ(adapted.image.samples8(), (Bytes{255, 255, 255}));
}

TEST(AdaptToTarget, AnAlphaOf65534CountsAsTransparencyThoughNarrowingMakesItOpaque) {
  // Transparency has to be judged on the 16-bit samples. An alpha of 65534 narrows to (65534 × 255
  // + 32767) / 65535 = 255, so a test made after narrowing would find the picture opaque and leave
  // out the note.
  const DecodedImage adapted = adapt_to_target(
      decoded_of(rgba16({65535, 32768, 129, 65535, 1000, 2000, 3000, 65534})), SourceKind::Png, target_row("jpeg"), Preset::Balanced);
  EXPECT_EQ(adapted.notes, (std::vector<std::string>{JPEG_TRANSPARENCY_NOTE, JPEG_DEPTH_NOTE}));
  // Narrowed first ((v × 255 + 32767) / 65535), then flattened under alpha 255.
  EXPECT_EQ(adapted.image.samples8(), (Bytes{255, 128, 1, 4, 8, 12}));
}

TEST(AdaptToTarget, WebpNarrowsAndKeepsAlphaPngAndTiffKeepSixteenBits) {
  // 128 and 129 lie on either side of the rounding step: (128 × 255 + 32767) / 65535 is 65407 /
  // 65535 = 0, while 129 gives 65662 / 65535 = 1. The alpha of 32768 becomes 128 by the same rule.
  const DecodedImage webp =
      adapt_to_target(decoded_of(rgba16({65535, 128, 129, 32768})), SourceKind::Png, target_row("webp"), Preset::Balanced);
  EXPECT_EQ(webp.image, (WorkingImage{1, 1, PixelLayout::RGBA8, Bytes{255, 0, 1, 128}}));
  EXPECT_EQ(webp.notes, std::vector<std::string>{WEBP_DEPTH_NOTE});

  for (const char* target : {"png", "tiff"}) {
    const DecodedImage kept = adapt_to_target(decoded_of(rgba16({1, 2, 3, 4})), SourceKind::Png, target_row(target), Preset::Compact);
    EXPECT_EQ(kept.image, rgba16({1, 2, 3, 4})) << target;
    EXPECT_TRUE(kept.notes.empty()) << target;
  }
}

TEST(AdaptToTarget, LossySourceNoteByKindTargetAndPreset) {
  struct Case {
    SourceKind kind;
    const char* target;
    Preset preset;
    const char* name;  // nullptr: no note
  };
  // A JPEG source is noted for PNG and TIFF even without the Lossless preset, as those targets
  // store its pixels exactly. For WEBP the HEIF note comes with Lossless but not with Balanced,
  // and a JPEG target gets none. WEBP and TIFF sources get no note even under Lossless.
  const Case cases[] = {
      {SourceKind::Jpeg, "png", Preset::Balanced, "JPEG"},   {SourceKind::Jpeg, "tiff", Preset::Compact, "JPEG"},
      {SourceKind::Heif, "webp", Preset::Lossless, "HEIC"},  {SourceKind::Avif, "png", Preset::Lossless, "AVIF"},
      {SourceKind::Heif, "webp", Preset::Balanced, nullptr}, {SourceKind::Heif, "jpeg", Preset::Lossless, nullptr},
      {SourceKind::Webp, "png", Preset::Lossless, nullptr},  {SourceKind::Tiff, "webp", Preset::Lossless, nullptr},
      {SourceKind::Png, "tiff", Preset::Lossless, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(static_cast<int>(c.kind)));
    const DecodedImage adapted =
        adapt_to_target(decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}}), c.kind, target_row(c.target), c.preset);
    if (c.name == nullptr) {
      EXPECT_TRUE(adapted.notes.empty());
    } else {
      // The whole sentence is written out, so this also pins the wording behind LOSSY_SOURCE_NOTE,
      // which later tests only fill in with a name. A Heif source is called HEIC in it.
      EXPECT_EQ(adapted.notes, std::vector<std::string>{"El original (" + std::string(c.name) +
                                                        ") ya tenía pérdida: se conservan sus píxeles tal cual, "
                                                        "pero el archivo pesará más."});
    }
  }
}

TEST(AdaptToTarget, ColourProfilesAreCheckedForEveryTarget) {
  struct Case {
    Bytes icc;
    bool kept;
    bool noted;
  };
  // Two kinds of refusal are told apart. A profile that is one byte short of a header or has a
  // wrong signature is dropped silently, while a well-formed one for another colour space is
  // dropped with a note. 128 bytes is the smallest size that is kept.
  const Case cases[] = {
      {profile(127, "RGB "), false, false},
      {profile(128, "RGB "), true, false},
      {profile(128, "RGB ", "abcd"), false, false},
      {profile(128, "GRAY"), false, true},
      {profile(500, "CMYK"), false, true},
  };
  for (const char* target : {"png", "jpeg", "webp", "tiff"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + " " + std::to_string(c.icc.size()));
      DecodedImage decoded = decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}});
      decoded.icc_profile = c.icc;
      const DecodedImage adapted = adapt_to_target(std::move(decoded), SourceKind::Png, target_row(target), Preset::Balanced);
      EXPECT_EQ(adapted.icc_profile.has_value(), c.kept);
      EXPECT_EQ(adapted.notes, c.noted ? std::vector<std::string>{PROFILE_NOT_RGB_NOTE} : std::vector<std::string>{});
    }
  }
}

TEST(AdaptToTarget, AJpegTakesExifUpTo65000Bytes) {
  // The two sizes sit on either side of the limit. At 65001 the JPEG loses the whole block and
  // gains a note, while PNG carries the same block without comment.
  for (const auto& [size, kept] : {std::pair{std::size_t{65000}, true}, std::pair{std::size_t{65001}, false}}) {
    DecodedImage decoded = decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}});
    decoded.exif = exif_of_size(size);
    ASSERT_EQ(decoded.exif->size(), size);
    // The picture is passed as a copy here, not moved, because the PNG check below starts from the
    // same decoded picture.
    const DecodedImage jpeg = adapt_to_target(decoded, SourceKind::Png, target_row("jpeg"), Preset::Balanced);
    EXPECT_EQ(jpeg.exif.has_value(), kept);
    EXPECT_EQ(jpeg.notes, kept ? std::vector<std::string>{} : std::vector<std::string>{JPEG_EXIF_TOO_LARGE_NOTE});
    const DecodedImage png = adapt_to_target(decoded, SourceKind::Png, target_row("png"), Preset::Balanced);
    EXPECT_TRUE(png.exif.has_value());
    EXPECT_TRUE(png.notes.empty());
  }
}

TEST(AdaptToTarget, TiffNotesExifAndGpsSubDirectoriesOnce) {
  // Tags 34665 and 34853 point to the Exif and GPS sub-directories, and either one is enough for
  // the note. A block with only an ordinary entry gets none, nor does one whose byte-order mark is
  // neither "II" nor "MM".
  const std::pair<Bytes, bool> cases[] = {
      {exif_of_size(64, 34665), true},
      {exif_of_size(64, 34853), true},
      {exif_of_size(64), false},
      {Bytes{'M', 'I', 0, 42}, false},
  };
  for (const auto& [block, noted] : cases) {
    DecodedImage decoded = decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}});
    decoded.exif = block;
    EXPECT_EQ(adapt_to_target(decoded, SourceKind::Png, target_row("tiff"), Preset::Balanced).notes,
              noted ? std::vector<std::string>{TIFF_EXIF_REDUCED_NOTE} : std::vector<std::string>{});
    EXPECT_TRUE(adapt_to_target(decoded, SourceKind::Png, target_row("png"), Preset::Balanced).notes.empty());
  }
}

TEST(AdaptToTarget, NotesFollowTheDecodersInTheirOrder) {
  // One picture sets off several notes at once: alpha 4 counts as transparency, the samples are
  // 16-bit, the profile is grey and the EXIF block is one byte over the limit. The decoder's own
  // note must stay in front. The JPEG source adds no lossy note, as the target is JPEG too.
  DecodedImage decoded = decoded_of(rgba16({1, 2, 3, 4}));
  decoded.notes = {"from the decoder"};
  decoded.icc_profile = profile(128, "GRAY");
  decoded.exif = exif_of_size(65001);
  const DecodedImage adapted = adapt_to_target(std::move(decoded), SourceKind::Jpeg, target_row("jpeg"), Preset::Balanced);
  EXPECT_EQ(adapted.notes, (std::vector<std::string>{"from the decoder", JPEG_TRANSPARENCY_NOTE, JPEG_DEPTH_NOTE,
                                                     PROFILE_NOT_RGB_NOTE, JPEG_EXIF_TOO_LARGE_NOTE}));
}

TEST(EncodeAdapted, ASoundTargetIsUnsupported) {
  velmarind::testing::MemoryFile out;
  // The mp3 row is a valid target format, just not a picture, so the refusal must come back as an
  // error value from encode_adapted.
  auto encoded = encode_adapted(decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}}), target_row("mp3"),
                                Preset::Balanced, out);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), ConversionError::unsupported());
}

TEST(EncodeAdapted, WithoutMetadataTheEncodersFileIsTheResult) {
  // With neither profile nor EXIF there is nothing to add to the encoder's file, so the bytes must
  // equal those of a direct encode_png call with the same preset. The 12 samples are 2 × 2 pixels
  // of 3 bytes.
  const WorkingImage image{2, 2, PixelLayout::RGB8, Bytes(12, 77)};
  velmarind::testing::MemoryFile adapted;
  velmarind::testing::MemoryFile bare;
  auto encoded = encode_adapted(decoded_of(image), target_row("png"), Preset::Balanced, adapted);
  ASSERT_TRUE(encoded.has_value());
  ASSERT_TRUE(encode_png(image, Preset::Balanced, bare).has_value());
  EXPECT_EQ(encoded->size, adapted.bytes().size());
  EXPECT_EQ(adapted.bytes(), bare.bytes());
}

// ---------------------------------------------------------------------------
// Whole conversions of real files. Sources are made with ffmpeg, exiftool and
// libheif's encoders; outputs are read back with ffmpeg and exiftool.

using velmarind::testing::read_bytes;
using velmarind::testing::TempDir;

// Single quotes keep the shell from splitting or expanding the path, which must therefore contain
// no single quote itself.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs a shell command and gives its standard output; a failing command
// fails the test.
std::string run(const std::string& command) {
  // Error output is discarded, so a failure shows only the command and its status; run the command
  // by hand to see the tool's message.
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  // The output may be binary, as with the PPM pictures, so it is appended by byte count; treating
  // the buffer as a C string would cut it at the first zero byte.
  std::string output;
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return output;
}

// Width and height differ so that a quarter turn shows in the picture's size as well as in its
// corners.
constexpr std::uint32_t W = 64;
constexpr std::uint32_t H = 32;

// Four quadrants: red top left, green top right, blue bottom left, white
// bottom right; each corner tells how the picture was turned.
enum Colour { Red, Green, Blue, White };
// Colours that GIF's fixed palette holds exactly.
const std::uint8_t kColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

Bytes quadrants() {
  Bytes rgb;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      // The row half gives 0 or 2 and the column half adds 0 or 1, which matches the order of
      // Colour. The pixel at x 40, y 5 gets 0 + 1, Green; the one at x 10, y 20 gets 2 + 0, Blue.
      const int colour = (y < H / 2 ? 0 : 2) + (x < W / 2 ? 0 : 1);
      rgb.insert(rgb.end(), kColours[colour], kColours[colour] + 3);
    }
  }
  return rgb;
}

// A minimal but well-formed ICC header (version 2.1 display profile, D50,
// no tags), which every reader here accepts.
Bytes rgb_profile() {
  // 128 bytes of header and a 4-byte tag count that stays zero. The size field at offset 0 must
  // state this same length.
  Bytes icc(132, 0);
  // ICC numbers are stored high byte first, the reverse of the EXIF blocks built above.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) icc[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  auto put4 = [&](std::size_t at, const char* text) { std::memcpy(icc.data() + at, text, 4); };
  put32(0, 132);
  put32(8, 0x02100000);
  put4(12, "mntr");
  put4(16, "RGB ");
  put4(20, "XYZ ");
  put4(36, "acsp");
  // The D50 white point in 16.16 fixed point: 0xF6D6 / 65536 is 0.9642, 0x00010000 is 1 and 0xD32D
  // / 65536 is 0.8249.
  put32(68, 0x0000F6D6);
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  put4(80, "velm");
  return icc;
}

// Describes one source file and what its conversions should show. Orientation is written only
// together with the other metadata, so turned has no effect on the file when metadata is false.
struct Source {
  std::string name;  // file name, its extension telling ffmpeg the format
  SourceKind kind;
  bool turned;       // the EXIF orientation 6 is applied when decoding
  bool metadata;     // carries the profile and a Make text
};

// The file made by ffmpeg from the quadrants, then given an orientation of
// 6, a Make text and the profile by exiftool where the format holds them.
void make_with_ffmpeg(const TempDir& dir, const Source& source) {
  const auto raw = dir.write("quadrants.rgb", quadrants());
  const auto file = dir / source.name;
  std::string codec;
  // Lossless coding keeps the quadrants exact, so a colour error found later comes from the
  // conversion and not from the source.
  if (source.name.ends_with(".webp")) codec = " -c:v libwebp -lossless 1";
  if (source.name.ends_with(".ico")) codec = " -c:v bmp";
  run(fmt::format("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s {}x{} -i {}{} -frames:v 1 {}", W, H, quoted(raw),
                  codec, quoted(file)));
  if (source.metadata) {
    const auto icc = dir.write("profile.icc", rgb_profile());
    std::string orientation = source.turned ? "-Orientation#=6 " : "";
    // The profile argument is quoted as a whole because the shell would take its "<" as a
    // redirection. The "#" after Orientation makes exiftool take 6 as the raw number instead of a
    // description.
    run("exiftool -q -overwrite_original " + orientation + "-Make=Velmarind '-ICC_Profile<=" + icc.string() + "' " +
        quoted(file));
  }
}

// A HEIC or AVIF file with the profile and an EXIF block (Make, orientation
// 6, which a HEIF reader does not apply: the picture has its own rotation).
void make_with_libheif(const TempDir& dir, const Source& source) {
  // The decoder's heif_deinit unregisters the encoders whenever nobody else
  // holds libheif initialised, so this holds it for the encoding.
  heif_init(nullptr);
  // The destructor gives the library back on every way out, including the early returns that a
  // failed ASSERT makes. On the normal path it runs after the releases at the end of the function.
  struct Deinit {
    ~Deinit() { heif_deinit(); }
  } deinit;
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  const auto format = source.kind == SourceKind::Avif ? heif_compression_AV1 : heif_compression_HEVC;
  // ASSERT macros return from the enclosing function, which is why this helper returns void. Only
  // the helper is left: the calling test carries on to its own checks.
  ASSERT_EQ(heif_context_get_encoder_for_format(context, format, &encoder).code, heif_error_Ok);
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_image* image = nullptr;
  ASSERT_EQ(heif_image_create(W, H, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code, heif_error_Ok);
  heif_image_add_plane(image, heif_channel_interleaved, W, H, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const Bytes rgb = quadrants();
  // Rows are copied one at a time because libheif may pad them: the stride can exceed the 192
  // bytes that 64 RGB pixels take.
  for (std::uint32_t y = 0; y < H; ++y) std::memcpy(plane + y * stride, rgb.data() + y * W * 3, W * 3);
  const Bytes icc = rgb_profile();
  heif_image_set_raw_color_profile(image, "prof", icc.data(), icc.size());
  heif_image_handle* handle = nullptr;
  ASSERT_EQ(heif_context_encode_image(context, image, encoder, nullptr, &handle).code, heif_error_Ok);
  const std::vector<BasicExifPair> pairs = {{271, "Velmarind"}};
  // Tag 271 is Make. The orientation of 6 is there to be ignored: the test expects these sources
  // to come out unturned, with the tag reset.
  const Bytes exif = build_exif(pairs, std::uint16_t{6});
  ASSERT_EQ(heif_context_add_exif_metadata(context, handle, exif.data(), static_cast<int>(exif.size())).code,
            heif_error_Ok);
  ASSERT_EQ(heif_context_write_to_file(context, (dir / source.name).c_str()).code, heif_error_Ok);
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
}

// What ffmpeg decodes from an output: its size and its pixels as RGB.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgb;

  // Points to the three bytes of one pixel, without a bounds check. In a picture 64 wide, (1, 1)
  // is at (64 + 1) × 3 = 195.
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return rgb.data() + (std::size_t{y} * width + x) * 3; }
};

Picture decode_with_ffmpeg(const std::filesystem::path& file) {
  const std::string ppm = run("ffmpeg -v error -i " + quoted(file) + " -frames:v 1 -f image2pipe -c:v ppm -pix_fmt rgb24 -");
  Picture picture;
  std::istringstream header(ppm);
  std::string magic;
  int maximum = 0;
  // The header is text: the magic, width, height and largest sample value, separated by white
  // space.
  header >> magic >> picture.width >> picture.height >> maximum;
  // Exactly one white-space byte separates the header from the pixels. Skipping white space in
  // general could swallow pixel bytes, since a sample may have the value of a space or line feed.
  header.get();
  const auto offset = static_cast<std::size_t>(header.tellg());
  picture.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(offset), ppm.end());
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(picture.rgb.size(), std::size_t{picture.width} * picture.height * 3);
  return picture;
}

bool near(const std::uint8_t* pixel, Colour colour) {
  for (int k = 0; k < 3; ++k) {
    // A tolerance of 40 per channel absorbs lossy coding and still tells the four colours apart,
    // as any two of them differ by 255 in at least one channel.
    if (std::abs(int{pixel[k]} - int{kColours[colour][k]}) > 40) return false;
  }
  return true;
}

// exiftool's reading of the tags that matter here ("" when absent); the
// profile comes base64-encoded.
std::map<std::string, std::string> exiftool_tags(const std::filesystem::path& file) {
  // The -n switch gives plain numbers, so an orientation reads as 1 and not as a sentence; -b with
  // -json is what brings the binary profile out as base64.
  const std::string out = run("exiftool -s -s -n -b -json -Orientation -Make -ICC_Profile -BitsPerSample " + quoted(file));
  std::map<std::string, std::string> tags;
  for (const char* key : {"Orientation", "Make", "ICC_Profile", "BitsPerSample"}) {
    const std::string pattern = std::string("\"") + key + "\": ";
    const auto at = out.find(pattern);
    if (at == std::string::npos) continue;
    auto start = at + pattern.size();
    // A quoted value ends at the next quote, any other at a comma, line end or closing brace.
    // Escapes are not interpreted, so this suits only values without quotes or backslashes. Absent
    // keys are not stored; callers get "" for them through the map's operator[].
    const bool text = out[start] == '"';
    if (text) ++start;
    const auto end = out.find_first_of(text ? "\"" : ",\n}", start);
    tags[key] = out.substr(start, end - start);
  }
  return tags;
}

std::string base64(const Bytes& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits and cut into four 6-bit indices; missing bytes count as
    // zero and show as "=". The single byte 0x4D gives indices 19 and 16, hence "TQ==". The
    // 132-byte profile divides evenly by three and needs no padding.
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

class ConvertJob : public ::testing::Test {
 protected:
  // Runs one job into a fresh folder and gives the one file it wrote.
  std::filesystem::path convert(const std::filesystem::path& source, const std::string& target, Preset preset,
                                Converted& converted) {
    // A new folder for each call means exactly one name must be found afterwards, and a conversion
    // can't meet the output of an earlier one.
    outputs_.push_back(std::make_unique<TempDir>());
    JobSpec job;
    job.item.path = source;
    job.item.name = source.filename().string();
    // The extension is passed without its dot. The source needs one, since substr(1) throws on an
    // empty string.
    job.item.ext = source.extension().string().substr(1);
    job.targetFormat = engine::find_target_format(target);
    job.preset = preset;
    auto outcome = convert_job(job, outputs_.back()->path(), ConflictPolicy::Rename);
    if (!outcome) {
      // ASSERT can't be used in a function that returns a value, so a failure is recorded and an
      // empty path returned. In that case converted keeps whatever the previous call left in it.
      ADD_FAILURE() << "conversion failed: kind " << static_cast<int>(outcome.error().kind()) << " "
                    << outcome.error().text();
      return {};
    }
    // Replaces the caller's record entirely, so one Converted can serve several calls without
    // notes piling up. std::get throws if the outcome holds another alternative.
    converted = std::get<Converted>(*outcome);
    const auto names = velmarind::testing::list_names(outputs_.back()->path());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::filesystem::path() : outputs_.back()->path() / names.front();
  }

 private:
  // Owns the output folders for as long as the fixture lives, because the paths convert returns
  // point into them.
  std::vector<std::unique_ptr<TempDir>> outputs_;
};

TEST_F(ConvertJob, EverySourceKindToEveryTargetKeepsSizeOrientationProfileAndExif) {
  // Formats that get no metadata here are expected to come out without any. The HEIC and AVIF
  // files carry an orientation of 6 but are marked as not turned, since a HEIF reader must leave
  // that tag unapplied.
  const Source sources[] = {
      {"jpeg.jpg", SourceKind::Jpeg, true, true},    {"png.png", SourceKind::Png, true, true},
      {"webp.webp", SourceKind::Webp, true, true},   {"tiff.tiff", SourceKind::Tiff, true, true},
      {"gif.gif", SourceKind::Gif, false, false},    {"bmp.bmp", SourceKind::Bmp, false, false},
      {"tga.tga", SourceKind::Tga, false, false},    {"ico.ico", SourceKind::Ico, false, false},
      {"pcx.pcx", SourceKind::Unknown, false, false}, {"heic.heic", SourceKind::Heif, false, true},
      {"avif.avif", SourceKind::Avif, false, true},
  };
  TempDir dir;
  const std::string profile64 = base64(rgb_profile());
  for (const Source& source : sources) {
    if (source.kind == SourceKind::Heif || source.kind == SourceKind::Avif) {
      make_with_libheif(dir, source);
    } else {
      make_with_ffmpeg(dir, source);
    }
    const auto path = dir / source.name;
    // The PCX file has no kind of its own, so an empty result and Unknown are treated alike. A
    // wrong kind stops the whole test, as the expectations below depend on it.
    ASSERT_EQ(detect_source_kind(path, path.extension().string().substr(1)).value_or(SourceKind::Unknown),
              source.kind)
        << source.name;
    for (const std::string target : {"png", "jpeg", "webp", "tiff"}) {
      SCOPED_TRACE(source.name + " to " + target);
      Converted converted;
      const auto output = convert(path, target, Preset::Balanced, converted);
      if (output.empty()) continue;
      // A source already in the target format may be copied unchanged. It then keeps its original
      // orientation tag and size, so the checks for re-encoded files don't apply and equality of
      // bytes is the right one.
      if (!converted.reencoded) {
        EXPECT_EQ(read_bytes(output), read_bytes(path)) << "a plain copy";
        continue;
      }
      const Picture picture = decode_with_ffmpeg(output);
      if (source.turned) {
        // Orientation 6: the picture turned a quarter clockwise.
        ASSERT_EQ(picture.width, H);
        ASSERT_EQ(picture.height, W);
        // After a clockwise turn the old bottom left is at the top left and the old top left at
        // the top right. Samples are taken a pixel in from the edges, far from the borders between
        // quadrants where lossy coding mixes colours.
        EXPECT_TRUE(near(picture.at(1, 1), Blue));
        EXPECT_TRUE(near(picture.at(H - 2, 1), Red));
        EXPECT_TRUE(near(picture.at(H - 2, W - 2), Green));
        EXPECT_TRUE(near(picture.at(1, W - 2), White));
      } else {
        ASSERT_EQ(picture.width, W);
        ASSERT_EQ(picture.height, H);
        EXPECT_TRUE(near(picture.at(1, 1), Red));
        EXPECT_TRUE(near(picture.at(W - 2, 1), Green));
        EXPECT_TRUE(near(picture.at(1, H - 2), Blue));
        EXPECT_TRUE(near(picture.at(W - 2, H - 2), White));
      }
      auto tags = exiftool_tags(output);
      if (!source.metadata) {
        // Guards against invented metadata: a source without a profile or Make must not gain one.
        // An absent tag reads as "".
        EXPECT_EQ(tags["ICC_Profile"], "");
        EXPECT_EQ(tags["Make"], "");
        continue;
      }
      EXPECT_EQ(tags["ICC_Profile"], "base64:" + profile64);
      // The texts must survive in TIFF as well, although it does not carry the EXIF block whole as
      // the other targets do.
      EXPECT_EQ(tags["Make"], "Velmarind");
      // A TIFF output is upright and says nothing of orientation; the others
      // keep the block with its orientation set to 1.
      EXPECT_EQ(tags["Orientation"], target == "tiff" ? "" : "1");
    }
  }
}

TEST_F(ConvertJob, SixteenBitsStayForTiffAndAreNarrowedForJpegWithANote) {
  TempDir dir;
  const auto raw = dir.write("quadrants.rgb", quadrants());
  const auto source = dir / "deep.png";
  // The output format rgb48be makes ffmpeg write a PNG with 16 bits per channel from the 8-bit
  // quadrants.
  run(fmt::format("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s {}x{} -i {} -pix_fmt rgb48be {}", W, H,
                  quoted(raw), quoted(source)));
  Converted converted;
  const auto tiff = convert(source, "tiff", Preset::Lossless, converted);
  // Three values mean three channels: the depth is kept and no alpha channel has been added.
  EXPECT_EQ(exiftool_tags(tiff)["BitsPerSample"], "16 16 16");
  EXPECT_TRUE(converted.notes.empty());

  const auto jpeg = convert(source, "jpeg", Preset::Lossless, converted);
  EXPECT_EQ(converted.notes, std::vector<std::string>{JPEG_DEPTH_NOTE});
  EXPECT_TRUE(near(decode_with_ffmpeg(jpeg).at(1, 1), Red));
}

TEST_F(ConvertJob, ALossySourceGetsItsNoteAndTransparencyIsFlattenedForJpeg) {
  TempDir dir;
  Source jpeg{"photo.jpg", SourceKind::Jpeg, false, false};
  make_with_ffmpeg(dir, jpeg);
  Converted converted;
  convert(dir / jpeg.name, "png", Preset::Balanced, converted);
  EXPECT_EQ(converted.notes, std::vector<std::string>{fmt::format(LOSSY_SOURCE_NOTE, "JPEG")});

  // Half-transparent red over white.
  const auto raw = dir.write("rgba.raw", Bytes{200, 100, 0, 128});
  const auto png = dir / "alpha.png";
  run("ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 1x1 -i " + quoted(raw) + " -pix_fmt rgba " + quoted(png));
  const auto output = convert(png, "jpeg", Preset::Lossless, converted);
  EXPECT_EQ(converted.notes, std::vector<std::string>{JPEG_TRANSPARENCY_NOTE});
  const Picture picture = decode_with_ffmpeg(output);
  // The expected values are those of the flattening test above for the same pixel. The margin of 4
  // allows for JPEG's rounding, which remains even under the Lossless preset.
  EXPECT_NEAR(picture.rgb.at(0), 227, 4);
  EXPECT_NEAR(picture.rgb.at(1), 177, 4);
  EXPECT_NEAR(picture.rgb.at(2), 127, 4);
}

TEST_F(ConvertJob, ACameraJpegToTiffKeepsTheBasicTextsWithANoteAndLeavesOutAccentedOnes) {
  TempDir dir;
  Source camera{"camera.jpg", SourceKind::Jpeg, false, false};
  make_with_ffmpeg(dir, camera);
  const auto path = dir / camera.name;
  // DateTimeOriginal lives in the Exif sub-directory.
  run("exiftool -q -overwrite_original -Make=Canon -Model=EOS '-DateTimeOriginal=2024:01:02 03:04:05' " + quoted(path));
  Converted converted;
  const auto tiff = convert(path, "tiff", Preset::Balanced, converted);
  EXPECT_EQ(converted.notes,
            (std::vector<std::string>{fmt::format(LOSSY_SOURCE_NOTE, "JPEG"), TIFF_EXIF_REDUCED_NOTE}));
  // With -s three times exiftool prints bare values and nothing for an absent tag, so two lines
  // prove that the date was left out as well as that Make and Model were kept.
  EXPECT_EQ(run("exiftool -s -s -s -Make -Model -DateTimeOriginal " + quoted(tiff)), "Canon\nEOS\n");

  // The literal is split after \xB1 because a hex escape takes in every hex digit that follows,
  // and "ada" consists of such digits.
  run("exiftool -q -overwrite_original '-Artist=Jos\xC3\xA9 Hern\xC3\xA1ndez' '-ImageDescription=Ca\xC3\xB1" "ada' " +
      quoted(path));
  const auto accented = convert(path, "tiff", Preset::Balanced, converted);
  // The third note appears only now that the file has accented texts. Both are left out whole, not
  // stored with damaged letters, while the plain Make and Model stay.
  EXPECT_EQ(converted.notes, (std::vector<std::string>{fmt::format(LOSSY_SOURCE_NOTE, "JPEG"), TIFF_EXIF_REDUCED_NOTE,
                                                       TIFF_TEXT_LEFT_OUT_NOTE}));
  EXPECT_EQ(run("exiftool -s -s -s -Make -Model -Artist -ImageDescription " + quoted(accented)), "Canon\nEOS\n");
  EXPECT_EQ(decode_with_ffmpeg(accented).width, W);

  // A target that carries the EXIF block keeps the texts whole.
  const auto png = convert(path, "png", Preset::Balanced, converted);
  EXPECT_EQ(converted.notes, std::vector<std::string>{fmt::format(LOSSY_SOURCE_NOTE, "JPEG")});
  EXPECT_EQ(run("exiftool -s -s -s -Artist -ImageDescription " + quoted(png)),
            "Jos\xC3\xA9 Hern\xC3\xA1ndez\nCa\xC3\xB1" "ada\n");
}

// The APP1 segment's length field: "Exif\0\0" and the block, plus 2.
std::size_t exif_segment_length(const Bytes& jpeg) {
  // Starts after the two-byte start marker and steps from segment to segment. A segment is 0xFF, a
  // marker byte and a big-endian length that counts its own two bytes but not the marker, hence
  // the step of 2 + length.
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    if (jpeg[at] != 0xFF) return 0;
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (jpeg[at + 1] == 0xE1 && std::memcmp(jpeg.data() + at + 4, "Exif\0\0", 6) == 0) return length;
    // 0xDA opens the compressed picture data, which is no longer divided into segments with
    // lengths, so the search has to end there. 0 stands for not found.
    if (jpeg[at + 1] == 0xDA) return 0;
    at += 2 + length;
  }
  return 0;
}

TEST(EncodeAdaptedJpeg, AnExifBlockOf65000BytesFitsInOneSegment) {
  DecodedImage decoded = decoded_of(WorkingImage{2, 2, PixelLayout::RGB8, Bytes(12, 50)});
  decoded.exif = exif_of_size(MAX_JPEG_EXIF);
  velmarind::testing::MemoryFile out;
  auto encoded = encode_adapted(adapt_to_target(std::move(decoded), SourceKind::Png, target_row("jpeg"), Preset::Balanced),
                                target_row("jpeg"), Preset::Balanced, out);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(encoded->notes.empty());
  // 65000 bytes of block, 6 of "Exif\0\0" and 2 of length make 65008, which fits the 16-bit
  // field's maximum of 65535.
  EXPECT_EQ(exif_segment_length(out.bytes()), MAX_JPEG_EXIF + 8);
}

TEST_F(ConvertJob, TooLargeForTheTargetFailsAndLeavesNothingBehind) {
  TempDir dir;
  // The picture is one pixel high and 16384 wide, one more than WEBP allows per side, so it goes
  // over the limit with only 49152 bytes of samples.
  const auto raw = dir.write("wide.rgb", Bytes(std::size_t{16384} * 3, 128));
  const auto wide = dir / "wide.png";
  run("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s 16384x1 -i " + quoted(raw) + " " + quoted(wide));
  JobSpec job;
  job.item.path = wide;
  job.item.name = "wide.png";
  job.item.ext = "png";
  job.targetFormat = engine::find_target_format("webp");
  TempDir out;
  // Calls convert_job directly because the fixture's convert would report the expected error as a
  // test failure. The folder is declared here so that it can be inspected afterwards.
  auto outcome = convert_job(job, out.path(), ConflictPolicy::Rename);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), ConversionError::failed("WEBP admite hasta 16383 px por lado"));
  EXPECT_TRUE(velmarind::testing::list_names(out.path()).empty()) << "the partial file is gone";
}

}  // namespace
}  // namespace velmarind::engine::raster
