/*
 * Tests taking PNG, JPEG and WebP files apart into chunks or segments, reading the ICC profile and
 * EXIF block out of them, and embedding new ones. Fixtures are written by libpng, libjpeg and
 * libwebp, and results are read back by those same libraries and by exiftool, so the code under
 * test is not judged by its own output alone. Malformed files are made by splitting a real file,
 * changing its pieces and joining them again. The *_write helpers produce bytes, the *_read
 * helpers decode the whole picture as well as the metadata, and read_ok runs the reader under
 * test. EXIF blocks are handled without their "Exif\0\0" header except where a test adds it.
 */
#include "engine/raster/metadata.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "engine/raster/container_chunks.hpp"
#include "engine/raster/exif.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/media_files.hpp"
#include "support/memory_file.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine::raster {
namespace {

using namespace std::string_view_literals;
using velmarind::testing::TempDir;

// Text with NUL bytes must come in as an sv literal: "Exif\0\0"sv gives six bytes, while the plain
// literal would stop at the first NUL and give four.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- fixtures made with the real libraries ----

// An RGB display profile header that libpng and exiftool accept (size
// field, class, colour space, PCS, "acsp", D50 illuminant, no tags), padded
// with a pattern so that misplaced pieces show.
Bytes icc_profile(std::size_t size, std::uint8_t seed = 1) {
  Bytes p(size);
  // The pattern repeats only after 251 bytes, which matches no segment or chunk size used here, so
  // swapped or shifted pieces do not compare equal. Another seed gives a different profile of the
  // same size, used for old profiles that must be replaced.
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  const auto put = [&](std::size_t at, std::string_view s) { std::copy(s.begin(), s.end(), p.begin() + at); };
  // ICC numbers are big-endian: 0x02100000 is stored as 02 10 00 00.
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // Clears the 128-byte header and the four-byte tag count after it, so size must be at least 132.
  std::fill(p.begin(), p.begin() + 132, 0);
  put32(0, static_cast<std::uint32_t>(size));
  put32(8, 0x02100000);
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  put32(68, 0x0000F6D6);
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  put32(128, 0);
  return p;
}

// The default texts and orientation are the ones expect_exiftool_finds looks for; change them
// together. Tags 271 and 272 are Make and Model.
Bytes exif_block(std::string make = "Velmarind", std::uint16_t orientation = 6) {
  const BasicExifPair pairs[] = {{271, std::move(make)}, {272, "Modelo X"}};
  return build_exif(pairs, orientation);
}

// Rows are packed without padding, top to bottom, so the stride is w * channels. Values wrap at
// 256, for example at x = 16 in red.
Bytes pixels(std::uint32_t w, std::uint32_t h, unsigned channels) {
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      out.push_back(static_cast<std::uint8_t>(x * 16));
      out.push_back(static_cast<std::uint8_t>(y * 16));
      out.push_back(static_cast<std::uint8_t>((x + y) * 8));
      // The first column is partly transparent, so a picture with four channels really needs its
      // alpha and an encoder cannot treat it as opaque.
      if (channels == 4) out.push_back(static_cast<std::uint8_t>(x == 0 ? 40 : 255));
    }
  }
  return out;
}

// Borrowed pointers: the bytes must outlive the call to libpng_write. Null leaves the chunk out.
struct PngOptions {
  const Bytes* icc = nullptr;
  const Bytes* exif = nullptr;
};

Bytes libpng_write(std::uint32_t w, std::uint32_t h, PngOptions options = {}) {
  return velmarind::testing::encode_png_with([&](png_structp png, png_infop info) {
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Both blocks have to be set before png_write_info, which writes the chunks that come ahead of
    // the image data.
    if (options.icc) {
      png_set_iCCP(png, info, "fixture", PNG_COMPRESSION_TYPE_BASE, options.icc->data(),
                   static_cast<png_uint_32>(options.icc->size()));
    }
    if (options.exif) {
      // The API takes a non-const pointer, hence the cast. The block goes in as plain TIFF data,
      // starting with the byte order mark.
      png_set_eXIf_1(png, info, static_cast<png_uint_32>(options.exif->size()),
                     const_cast<png_bytep>(options.exif->data()));
    }
    png_write_info(png, info);
    Bytes rows = pixels(w, h, 3);
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rows.data() + y * w * 3);
    png_write_end(png, info);
  });
}

// What libpng itself makes of a file. An empty optional means the chunk was not there, and decoded
// is set only after the last row and the closing chunks were read.
struct PngRead {
  bool decoded = false;
  std::uint32_t width = 0;
  std::optional<Bytes> icc;
  std::optional<Bytes> exif;
};

// Reads the whole file from memory and gives a default PngRead if libpng raises an error anywhere
// on the way.
PngRead libpng_read(const Bytes& file) {
  struct Source {
    const Bytes* bytes;
    std::size_t at;
  } source{&file, 0};
  PngRead result;
  // The null handler keeps libpng's default for errors, which jumps to the setjmp point below; the
  // empty one keeps warnings quiet.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                           [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(png);
  // Errors come back here. What was gathered so far is dropped, so a file that is damaged late
  // does not look half right.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngRead{};
  }
  png_set_read_fn(png, &source, [](png_structp p, png_bytep data, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    // A short read must be an error: libpng expects exactly n bytes and has no other way to learn
    // that the data ended.
    if (s->at + n > s->bytes->size()) png_error(p, "read past the end");
    std::copy_n(s->bytes->data() + s->at, n, data);
    s->at += n;
  });
  png_read_info(png, info);
  png_charp name = nullptr;
  int method = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  // The profile belongs to libpng and goes away with the read struct, so it is copied out.
  if (png_get_iCCP(png, info, &name, &method, &profile, &length) != 0) result.icc = Bytes(profile, profile + length);
  const png_uint_32 h = png_get_image_height(png, info);
  result.width = png_get_image_width(png, info);
  Bytes row(png_get_rowbytes(png, info));
  // The pixels are thrown away; decoding them proves that the image data survived the editing.
  for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, row.data(), nullptr);
  png_read_end(png, info);
  png_bytep exif = nullptr;
  // Asked for only after png_read_end, because the eXIf chunk may stand behind the image data,
  // which is where embed_metadata puts it. Asking after png_read_info would miss it there.
  if (png_get_eXIf_1(png, info, &length, &exif) != 0) result.exif = Bytes(exif, exif + length);
  result.decoded = true;
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

// The manager must stay the first member: libjpeg knows only a pointer to it, and jpeg_fail casts
// that pointer back to the whole struct to reach the jump buffer.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Replaces libjpeg's own error_exit, which would end the test process. It must not return, since
// libjpeg does not expect to go on after an error.
void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }

// The EXIF contents are written as given, so a test supplies the "Exif\0\0" header itself and can
// leave it out, cut it or double it. The icc pointer is borrowed and may be null.
struct JpegOptions {
  const Bytes* icc = nullptr;
  std::vector<Bytes> exif_segments;  // APP1 contents, in order
};

Bytes libjpeg_write(std::uint32_t w, std::uint32_t h, const JpegOptions& options = {}) {
  std::vector<velmarind::testing::JpegSegment> app1;
  for (const Bytes& contents : options.exif_segments) app1.push_back({JPEG_APP0 + 1, contents});
  const Bytes icc = options.icc ? *options.icc : Bytes{};
  return velmarind::testing::make_rgb_jpeg(w, h, pixels(w, h, 3), 90, app1, true, icc);
}

// The view libjpeg has of a file: its size, the raw application segments and the joined profile.
// Unlike PngRead it keeps the segments, so that tests can check their order and headers.
struct JpegRead {
  bool decoded = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::pair<int, Bytes>> markers;  // APP0 to APP2, in file order
  std::optional<Bytes> icc;                    // as libjpeg-turbo assembles it
};

JpegRead libjpeg_read(const Bytes& file) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.manager);
  // Installed after jpeg_std_error, which fills in all handlers and would overwrite it.
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = [](j_common_ptr, int) {};
  JpegRead result;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegRead{};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  // Has to come before jpeg_read_header, which otherwise skips these segments without storing
  // them. The limit of 0xFFFF is above the largest possible contents, 65,533 bytes, so none is
  // cut.
  for (int m = 0; m <= 2; ++m) jpeg_save_markers(&cinfo, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  for (auto* m = cinfo.marker_list; m != nullptr; m = m->next) {
    result.markers.emplace_back(m->marker, Bytes(m->data, m->data + m->data_length));
  }
  JOCTET* icc = nullptr;
  unsigned int icc_length = 0;
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_length)) {
    result.icc = Bytes(icc, icc + icc_length);
    // The library allocates the joined profile with malloc and leaves it to the caller.
    std::free(icc);
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Bytes row(cinfo.output_width * cinfo.output_components);
  // jpeg_read_scanlines advances output_scanline itself; one row buffer is reused because only
  // successful decoding matters.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  result.width = cinfo.output_width;
  result.height = cinfo.output_height;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  result.decoded = true;
  return result;
}

// Encodes with libwebp, lossy at quality 80. The stride follows the channel count, 4 or 3 bytes a
// pixel. A failed encode reports size 0 and so gives an empty file.
Bytes libwebp_write(int w, int h, bool lossless, bool alpha) {
  const Bytes rgba = pixels(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), alpha ? 4 : 3);
  std::uint8_t* out = nullptr;
  std::size_t size = 0;
  if (lossless) {
    size = alpha ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out)
                 : WebPEncodeLosslessRGB(rgba.data(), w, h, w * 3, &out);
  } else {
    size = alpha ? WebPEncodeRGBA(rgba.data(), w, h, w * 4, 80, &out) : WebPEncodeRGB(rgba.data(), w, h, w * 3, 80, &out);
  }
  Bytes file(out, out + size);
  WebPFree(out);
  return file;
}

struct WebpRead {
  bool decoded = false;
  int width = 0;
  std::uint32_t flags = 0;
  std::optional<Bytes> icc;
  std::optional<Bytes> exif;
};

// Runs two independent checks: the decoder must accept the picture and the demuxer must accept the
// container. If either refuses, decoded stays false.
WebpRead libwebp_read(const Bytes& file) {
  WebpRead result;
  int w = 0;
  int h = 0;
  std::uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
  if (rgba == nullptr) return result;
  WebPFree(rgba);
  // The demuxer works on the caller's bytes without copying them, so file must outlive it. The
  // chunk contents also point there and are copied out.
  WebPData data{file.data(), file.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) return result;
  result.flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
  WebPChunkIterator it;
  // Chunk numbers start at 1, so this asks for the first one. The iterator is released only when a
  // chunk was found.
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    result.icc = Bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    result.exif = Bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
  result.width = w;
  result.decoded = true;
  return result;
}

// exiftool's own reading of a file: its standard output for these arguments.
std::string exiftool(const std::string& arguments, const std::filesystem::path& file) {
  // The command goes through the shell. The path is quoted here and must not contain a single
  // quote; quoting inside arguments is up to the caller. Error output is dropped, so a run that
  // fails shows up as missing or wrong output in the comparison.
  const std::string command = "exiftool " + arguments + " '" + file.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// exiftool, an independent reader, finds the profile and the texts of
// exif_block() in the file.
void expect_exiftool_finds(const Bytes& file, std::string_view name, const Bytes& icc) {
  TempDir dir;
  const auto path = dir.write(name, file);
  // -b writes the profile as raw bytes, which allows comparing it byte for byte.
  EXPECT_EQ(exiftool("-b -ICC_Profile", path), text_of(icc));
  // -s3 prints bare values, one a line in the order asked for, and # gives the orientation as its
  // number instead of a description.
  EXPECT_EQ(exiftool("-s3 -Make -Model -Orientation#", path), "Velmarind\nModelo X\n6\n");
}

std::vector<std::string> chunk_names(const std::vector<RiffChunk>& chunks) {
  std::vector<std::string> names;
  for (const auto& c : chunks) names.push_back(c.id);
  return names;
}

std::vector<std::string> chunk_names(const std::vector<PngChunk>& chunks) {
  std::vector<std::string> names;
  for (const auto& c : chunks) names.push_back(c.type);
  return names;
}

// A failed read is recorded as a test failure and gives empty metadata, so the caller can go on
// comparing without dereferencing an error.
SourceMetadata read_ok(SourceKind kind, const Bytes& file) {
  auto found = read_source_metadata(kind, file);
  EXPECT_TRUE(found);
  return found ? *found : SourceMetadata{};
}

// ---- the editor ----

TEST(ContainerChunks, TakesRealFilesApartAndPutsThemBackByteForByte) {
  const Bytes icc = icc_profile(3000);
  const Bytes exif = exif_block();
  const Bytes png = libpng_write(9, 5, {&icc, &exif});
  const Bytes jpeg = libjpeg_write(33, 17, {&icc, {join({bytes_of("Exif\0\0"sv), exif})}});
  // Lossy with alpha comes in the extended layout, VP8X, ALPH and VP8, while the lossless one
  // comes in the simple layout, so both go through the round trip below.
  const Bytes webp_lossy = libwebp_write(7, 3, false, true);
  const Bytes webp_lossless = libwebp_write(7, 3, true, false);

  const auto png_chunks = split_png(png);
  ASSERT_TRUE(png_chunks) << png_chunks.error();
  EXPECT_EQ(png_chunks->front().type, "IHDR");
  EXPECT_EQ(png_chunks->back().type, "IEND");
  EXPECT_EQ(join_png(*png_chunks), png);

  const auto segments = split_jpeg(jpeg);
  ASSERT_TRUE(segments) << segments.error();
  // EOI is listed as a segment of its own; SOI is not, and join_jpeg writes it back.
  EXPECT_EQ(segments->back().marker, 0xD9);
  EXPECT_GT(std::ranges::count(*segments, std::uint8_t{0xDA}, &JpegSegment::marker), 1) << "progressive scans";
  EXPECT_EQ(join_jpeg(*segments), jpeg);

  for (const auto* webp : {&webp_lossy, &webp_lossless}) {
    const auto riff = split_riff(*webp);
    ASSERT_TRUE(riff) << riff.error();
    EXPECT_EQ(riff->form, "WEBP");
    EXPECT_EQ(join_riff(*riff), *webp);
  }
}

TEST(ContainerChunks, KeepsScanDataWithStuffingRestartsAndFillBytes) {
  // SOI, then a scan header of length 3, which counts its own two bytes and leaves the single byte
  // 01. In the data after it, FF 00 is a stuffed byte and FF D0 and FF FF D1 are restart markers,
  // so none of them ends the scan. FF FF C4 does: a fill byte and a real marker. The final 99
  // stands behind EOI.
  const Bytes file = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x03, 0x01, 0x12, 0xFF, 0x00, 0xFF, 0xD0, 0x34, 0xFF,
                      0xFF, 0xD1, 0x56, 0xFF, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xD9, 0x99};
  const auto segments = split_jpeg(file);
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(*segments, (std::vector<JpegSegment>{
                           {0xDA, {0x01}, {0x12, 0xFF, 0x00, 0xFF, 0xD0, 0x34, 0xFF, 0xFF, 0xD1, 0x56}},
                           {0xC4, {}, {}},
                           {0xD9, {}, {}},
                       }));
  // Two bytes shorter than the input: one FF ahead of C4 and the trailing 99 are gone. The fill
  // byte inside the scan stays, because scan data is copied untouched.
  const Bytes expected = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x03, 0x01, 0x12, 0xFF, 0x00, 0xFF, 0xD0, 0x34,
                          0xFF, 0xFF, 0xD1, 0x56, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xD9};
  EXPECT_EQ(join_jpeg(*segments), expected) << "fill bytes before a marker and bytes after EOI are not kept";

  // A file that ends inside its scan keeps what is there.
  const auto cut = split_jpeg(Bytes(file.begin(), file.begin() + 13));
  ASSERT_TRUE(cut);
  // Just the scan itself: a missing EOI is not made up.
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ(cut->front().entropy_data, (Bytes{0x12, 0xFF, 0x00, 0xFF, 0xD0, 0x34}));
}

TEST(ContainerChunks, RefusesFilesItCannotTakeApart) {
  const Bytes png = libpng_write(4, 4);
  const Bytes jpeg = libjpeg_write(8, 8);
  const Bytes webp = libwebp_write(4, 4, true, false);
  // The signature takes 8 bytes and the IHDR chunk 25, so it ends at 33 and a cut at 30 leaves its
  // CRC incomplete.
  EXPECT_FALSE(split_png(Bytes(png.begin(), png.begin() + 30)));           // cut inside IHDR
  EXPECT_FALSE(split_png(bytes_of("\x89PNG\r\n\x1a\x0b")));                 // wrong signature
  EXPECT_FALSE(split_jpeg(Bytes(jpeg.begin(), jpeg.begin() + 10)));        // cut inside APP0
  EXPECT_FALSE(split_jpeg(bytes_of("\xFF\xD8\x00\x00"sv)));                   // no marker
  EXPECT_FALSE(split_jpeg(bytes_of("\xFF\xD9")));                           // no SOI
  EXPECT_FALSE(split_riff(Bytes(webp.begin(), webp.end() - 2)));           // RIFF size past the end
  EXPECT_FALSE(split_riff(bytes_of("RIFF\x0c\0\0\0WEBPVP8L\xff\0\0\0"sv)));  // chunk past the size

  // Pieces that do not fit their container cannot be written.
  EXPECT_FALSE(join_jpeg(std::vector<JpegSegment>{{0xE1, Bytes(65534), {}}}));
  // The length field has 16 bits and counts its own two bytes, so contents end at 65,533: 65,533 +
  // 2 = 65,535.
  EXPECT_TRUE(join_jpeg(std::vector<JpegSegment>{{0xE1, Bytes(65533), {}}}));
  // A chunk type is four letters, so the space is refused; the RIFF id on the next line is one
  // character too long.
  EXPECT_FALSE(join_png(std::vector<PngChunk>{{"iC P", {}}}));
  EXPECT_FALSE(join_riff(RiffFile{"WEBP", {{"EXIFX", {}}}}));
}

TEST(ContainerChunks, WritesPngCrcsAndRiffSizesAndPadding) {
  const auto png = join_png(std::vector<PngChunk>{{"IEND", {}}});
  ASSERT_TRUE(png);
  // The first eight bytes are the signature. Then come length 0, the type and the CRC, which
  // covers the type even when there is no data.
  EXPECT_EQ(Bytes(png->begin() + 8, png->end()), (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));

  const auto riff = join_riff(RiffFile{"WEBP", {{"EXIF", {1, 2, 3}}, {"ICCP", {4}}}});
  ASSERT_TRUE(riff);
  // The RIFF size is the form name (4), EXIF with header, 3 bytes and a pad byte (12), and ICCP
  // with header, 1 byte and a pad byte (10), 26 in all. Padding counts there but not in the size
  // of the chunk itself, which says 3 and 1.
  EXPECT_EQ(*riff, join({bytes_of("RIFF"), {4 + 12 + 10, 0, 0, 0}, bytes_of("WEBP"), bytes_of("EXIF"), {3, 0, 0, 0},
                         {1, 2, 3, 0}, bytes_of("ICCP"), {1, 0, 0, 0}, {4, 0}}));
  const auto back = split_riff(*riff);
  ASSERT_TRUE(back);
  // Reading drops the pad bytes again, going by the chunk sizes.
  EXPECT_EQ(back->chunks, (std::vector<RiffChunk>{{"EXIF", {1, 2, 3}}, {"ICCP", {4}}}));
}

// ---- the views ----

// Empty pieces point nowhere in particular.
bool inside(std::span<const std::uint8_t> piece, const Bytes& file) {
  // std::less_equal orders pointers even when they belong to different buffers, where the built-in
  // operator promises no result. That is the case this check exists for: a piece that was copied
  // elsewhere.
  const std::less_equal<const std::uint8_t*> at_or_before;
  return piece.empty() || (at_or_before(file.data(), piece.data()) &&
                           at_or_before(piece.data() + piece.size(), file.data() + file.size()));
}

bool inside(std::string_view name, const Bytes& file) {
  return inside(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), file);
}

// Copies a view, so it can be compared with the owning chunk types and joined again.
Bytes owned(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

TEST(ContainerViews, PngChunksAreViewedInPlaceAndGiveTheFileBack) {
  const Bytes icc = icc_profile(3000);
  const Bytes exif = exif_block();
  // libpng's file with its image data over many IDAT chunks and the EXIF
  // block after them, as encoders of large pictures write it.
  auto written = split_png(libpng_write(64, 48, {&icc, &exif}));
  ASSERT_TRUE(written);
  std::vector<PngChunk> pieces;
  for (auto& chunk : *written) {
    if (chunk.type == "IDAT") {
      // Image data may be divided among IDAT chunks at any byte, so the file stays valid when cut
      // into pieces of nine. The last piece takes what is left over.
      for (std::size_t at = 0; at < chunk.data.size(); at += 9) {
        pieces.push_back({"IDAT", Bytes(chunk.data.begin() + at,
                                        chunk.data.begin() + std::min(at + 9, chunk.data.size()))});
      }
    } else if (chunk.type == "IEND") {
      // Puts the EXIF block directly ahead of IEND. The chunk libpng wrote earlier is left out by
      // the last branch, so there is still exactly one.
      pieces.push_back({"eXIf", exif});
      pieces.push_back(std::move(chunk));
    } else if (chunk.type != "eXIf") {
      pieces.push_back(std::move(chunk));
    }
  }
  const Bytes file = *join_png(pieces);
  // libpng reads the rearranged file first. If that fails, the fixture is wrong and not the views.
  const PngRead truth = libpng_read(file);
  ASSERT_TRUE(truth.decoded);
  ASSERT_EQ(truth.icc, icc);
  ASSERT_EQ(truth.exif, exif);

  const auto chunks = view_png(file);
  ASSERT_TRUE(chunks) << chunks.error();
  EXPECT_GT(std::ranges::count(*chunks, "IDAT"sv, &PngChunkView::type), 5);
  std::vector<PngChunk> copies;
  for (const auto& chunk : *chunks) {
    // Equal contents would not show a copy; only the addresses do. The type name is a view into
    // the file as well.
    EXPECT_TRUE(inside(chunk.data, file) && inside(chunk.type, file)) << chunk.type << " is not a view of the file";
    copies.push_back({std::string(chunk.type), owned(chunk.data)});
  }
  EXPECT_EQ(copies, pieces);
  EXPECT_EQ(read_ok(SourceKind::Png, file), (SourceMetadata{truth.icc, truth.exif}));
}

TEST(ContainerViews, JpegSegmentsAreViewedInPlaceAndGiveTheFileBack) {
  // A segment holds at most 65,519 profile bytes: 2 x 65,519 = 131,038, which leaves 18,963 for
  // the third.
  const Bytes icc = icc_profile(150001);  // three APP2 segments
  const Bytes exif = exif_block();
  const Bytes file = libjpeg_write(40, 24, {&icc, {join({bytes_of("Exif\0\0"sv), exif})}});
  const JpegRead truth = libjpeg_read(file);
  ASSERT_TRUE(truth.decoded);
  ASSERT_EQ(truth.icc, icc);

  const auto segments = view_jpeg(file);
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(std::ranges::count(*segments, std::uint8_t{0xE2}, &JpegSegmentView::marker), 3);
  EXPECT_GT(std::ranges::count(*segments, std::uint8_t{0xDA}, &JpegSegmentView::marker), 1) << "progressive scans";
  std::vector<JpegSegment> copies;
  for (const auto& segment : *segments) {
    EXPECT_TRUE(inside(segment.contents, file) && inside(segment.entropy_data, file));
    copies.push_back({segment.marker, owned(segment.contents), owned(segment.entropy_data)});
  }
  // Views of header contents and scan data together must cover all that the file holds, or the
  // joined copy would differ.
  EXPECT_EQ(join_jpeg(copies), file);
  // The expected block is the bare one: the reader removes the header that was put in front of it
  // above.
  EXPECT_EQ(read_ok(SourceKind::Jpeg, file), (SourceMetadata{truth.icc, exif}));
}

TEST(ContainerViews, RiffChunksAreViewedInPlaceAndGiveTheFileBack) {
  const Bytes icc = icc_profile(3001);
  Bytes exif = exif_block();
  exif.push_back(0);  // odd lengths: padded chunks
  for (const bool lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    // The fixture is built by embed_metadata itself, so libwebp has to confirm both blocks before
    // the views are tested on it.
    const auto file = embed_metadata(MetadataFormat::Webp, libwebp_write(37, 21, lossless, true), icc, exif);
    ASSERT_TRUE(file) << file.error();
    const WebpRead truth = libwebp_read(*file);
    ASSERT_TRUE(truth.decoded);
    ASSERT_EQ(truth.icc, icc);
    ASSERT_EQ(truth.exif, exif);

    const auto riff = view_riff(*file);
    ASSERT_TRUE(riff) << riff.error();
    EXPECT_EQ(riff->form, "WEBP");
    RiffFile copy{std::string(riff->form), {}};
    for (const auto& chunk : riff->chunks) {
      EXPECT_TRUE(inside(chunk.data, *file) && inside(chunk.id, *file)) << chunk.id << " is not a view of the file";
      copy.chunks.push_back({std::string(chunk.id), owned(chunk.data)});
    }
    // VP8L carries alpha inside its own bitstream, whereas lossy VP8 needs a separate ALPH chunk
    // ahead of it.
    EXPECT_EQ(chunk_names(copy.chunks), lossless ? (std::vector<std::string>{"VP8X", "ICCP", "VP8L", "EXIF"})
                                                 : (std::vector<std::string>{"VP8X", "ICCP", "ALPH", "VP8 ", "EXIF"}));
    EXPECT_EQ(join_riff(copy), *file);
    EXPECT_EQ(read_ok(SourceKind::Webp, *file), (SourceMetadata{truth.icc, truth.exif}));
  }
}

TEST(ContainerViews, RefuseDamagedFilesWithTheEditorsTexts) {
  const Bytes png = libpng_write(4, 4);
  const Bytes jpeg = libjpeg_write(8, 8);
  const Bytes webp = libwebp_write(4, 4, true, false);
  EXPECT_EQ(view_png(Bytes(png.begin(), png.begin() + 30)).error(), "PNG: chunk IHDR runs past the end of the file");
  EXPECT_EQ(view_png(bytes_of("\x89PNG\r\n\x1a\x0b")).error(), "PNG: no PNG signature");
  EXPECT_EQ(view_jpeg(Bytes(jpeg.begin(), jpeg.begin() + 10)).error(),
            "JPEG: segment FFE0 runs past the end of the file");
  // Byte 2 is the first one behind SOI; the text gives the offset at which a marker was expected.
  EXPECT_EQ(view_jpeg(bytes_of("\xFF\xD8\x00\x00"sv)).error(), "JPEG: no marker at byte 2");
  EXPECT_EQ(view_riff(Bytes(webp.begin(), webp.end() - 2)).error(),
            "RIFF: the RIFF size runs past the end of the file");
}

// ---- reading ----

TEST(ReadSourceMetadata, ReadsWhatTheLibrariesWrote) {
  const Bytes icc = icc_profile(5000);
  const Bytes exif = exif_block();

  const auto png = read_ok(SourceKind::Png, libpng_write(6, 4, {&icc, &exif}));
  EXPECT_EQ(png, (SourceMetadata{icc, exif}));

  // Too large for one segment, so the reader has to join three APP2 pieces.
  const Bytes big = icc_profile(150000);
  const auto jpeg = read_ok(SourceKind::Jpeg, libjpeg_write(16, 16, {&big, {join({bytes_of("Exif\0\0"sv), exif})}}));
  EXPECT_EQ(jpeg, (SourceMetadata{big, exif}));

  // A file without metadata is a success with two empty optionals, not an error.
  EXPECT_EQ(read_ok(SourceKind::Png, libpng_write(6, 4)), SourceMetadata{});
  EXPECT_EQ(read_ok(SourceKind::Jpeg, libjpeg_write(6, 4)), SourceMetadata{});
  EXPECT_EQ(read_ok(SourceKind::Webp, libwebp_write(6, 4, false, false)), SourceMetadata{});
}

TEST(ReadSourceMetadata, ReadsWhatExiftoolWrote) {
  TempDir dir;
  const Bytes icc = icc_profile(900);
  const auto profile_path = dir.write("profile.icc", icc);
  struct Case {
    const char* name;
    SourceKind kind;
    Bytes file;
  };
  for (const auto& c : {Case{"a.png", SourceKind::Png, libpng_write(5, 5)},
                        Case{"a.jpg", SourceKind::Jpeg, libjpeg_write(5, 5)},
                        Case{"a.webp", SourceKind::Webp, libwebp_write(5, 5, true, false)},
                        Case{"b.webp", SourceKind::Webp, libwebp_write(5, 5, false, true)}}) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, c.file);
    // exiftool edits the file in place, and it is read back from the same path. The inner single
    // quotes keep the shell from taking the < as a redirection.
    exiftool("-q -overwrite_original -Make=Hecho -Orientation#=8 '-ICC_Profile<=" + profile_path.string() + "'", path);
    const auto found = read_ok(c.kind, velmarind::testing::read_bytes(path));
    EXPECT_EQ(found.icc_profile, icc);
    ASSERT_TRUE(found.exif);
    // exiftool builds the EXIF block in its own way, so the entries are compared and not the
    // bytes.
    EXPECT_EQ(read_exif_orientation(*found.exif), 8);
    const auto directory = read_exif_ifd0(*found.exif);
    ASSERT_TRUE(directory);
    // The block also holds an orientation, but keep_basic_exif_entries leaves just the Make text.
    EXPECT_EQ(keep_basic_exif_entries(directory->entries), (std::vector<BasicExifPair>{{271, "Hecho"}}));
  }
}

TEST(ReadSourceMetadata, JoinsJpegProfilePiecesInSequenceOrder) {
  auto segments = *split_jpeg(libjpeg_write(8, 8));
  const auto piece = [](std::uint8_t sequence, std::string_view bytes) {
    // A profile segment is a 12-byte name including its NUL, the sequence number, the total (3
    // here) and then the data.
    return JpegSegment{0xE2, join({bytes_of("ICC_PROFILE\0"sv), {sequence, 3}, bytes_of(bytes)}), {}};
  };
  // Stored in the order 2, 3, 1, so joining by position in the file would give the wrong text.
  segments.insert(segments.begin() + 1, {piece(2, "second,"), piece(3, "third"), piece(1, "first,")});
  const auto found = read_ok(SourceKind::Jpeg, *join_jpeg(segments));
  EXPECT_EQ(found.icc_profile, bytes_of("first,second,third"));
  EXPECT_EQ(found.exif, std::nullopt);
}

TEST(ReadSourceMetadata, TakesOnlyTheFirstJpegExifSegment) {
  const Bytes first = exif_block("Primera");
  const Bytes second = exif_block("Segunda");
  // The first segment has five bytes and cannot hold the six-byte header, so it is passed over.
  // The second has the header twice and both are removed. The third is a valid block but comes too
  // late.
  const auto found = read_ok(SourceKind::Jpeg, libjpeg_write(8, 8, {nullptr,
                                                                    {bytes_of("Exif\0"sv),  // too short to count
                                                                     join({bytes_of("Exif\0\0Exif\0\0"sv), first}),
                                                                     join({bytes_of("Exif\0\0"sv), second})}}));
  EXPECT_EQ(found.exif, first) << "the first block, its doubled header removed";
}

TEST(ReadSourceMetadata, RemovesAnExifHeaderFromPngAndWebpChunks) {
  const Bytes exif = exif_block();
  auto chunks = *split_png(libpng_write(4, 4));
  // Inserted by hand ahead of IEND, because libpng_write adds the block without a header.
  chunks.insert(chunks.end() - 1, PngChunk{"eXIf", join({bytes_of("Exif\0\0"sv), exif})});
  EXPECT_EQ(read_ok(SourceKind::Png, *join_png(chunks)).exif, exif);

  auto riff = *split_riff(libwebp_write(4, 4, true, false));
  riff.chunks.push_back({"EXIF", join({bytes_of("Exif\0\0"sv), exif})});
  // A second EXIF chunk must not replace the first.
  riff.chunks.push_back({"EXIF", bytes_of("later")});
  riff.chunks.push_back({"ICCP", bytes_of("raw profile")});
  // The profile is found although it stands last, and it is returned as it is: the reader does not
  // check that it is a real ICC profile.
  EXPECT_EQ(read_ok(SourceKind::Webp, *join_riff(riff)), (SourceMetadata{bytes_of("raw profile"), exif}));
}

Bytes deflated(const Bytes& data) {
  // compressBound gives the worst case; compress then sets size to the length really used, and the
  // buffer is cut to that.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

// Takes the complete chunk data, with name, NUL and method byte, and places it right behind IHDR.
// It bypasses libpng so that broken profile data can be put into an otherwise valid file with a
// correct CRC.
Bytes png_with_iccp(const Bytes& iccp_data, const Bytes& exif) {
  auto chunks = *split_png(libpng_write(4, 4, {nullptr, &exif}));
  chunks.insert(chunks.begin() + 1, PngChunk{"iCCP", iccp_data});
  return *join_png(chunks);
}

TEST(ReadSourceMetadata, PassesOverAPngProfileThatCannotBeInflated) {
  const Bytes exif = exif_block();
  const Bytes icc = icc_profile(400);
  Bytes damaged = deflated(icc);
  damaged[damaged.size() / 2] ^= 0x55;
  Bytes wrong_sum = deflated(icc);
  // The stream ends with its four-byte Adler-32 checksum. The data still inflates fully and only
  // the final check fails.
  wrong_sum.back() ^= 1;
  Bytes cut = deflated(icc);
  // Takes off the four checksum bytes and the last two bytes of the compressed data.
  cut.erase(cut.end() - 6, cut.end());
  // In these cases the chunk has its name, NUL and method byte, and only what follows is unusable.
  // The profile is then treated as absent, and the EXIF block in the same file must still be
  // found. An empty name is no obstacle.
  const struct {
    const char* name;
    Bytes data;
    std::optional<Bytes> profile;
  } cases[] = {
      {"method 0", join({bytes_of("name\0\0"sv), deflated(icc)}), icc},
      {"empty name", join({bytes_of("\0\0"sv), deflated(icc)}), icc},
      {"method 1", join({bytes_of("name\0\1"sv), deflated(icc)}), std::nullopt},
      {"damaged stream", join({bytes_of("name\0\0"sv), damaged}), std::nullopt},
      {"wrong Adler-32", join({bytes_of("name\0\0"sv), wrong_sum}), std::nullopt},
      {"stream cut short", join({bytes_of("name\0\0"sv), cut}), std::nullopt},
      {"no stream", bytes_of("name\0\0"sv), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = read_source_metadata(SourceKind::Png, png_with_iccp(c.data, exif));
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->icc_profile, c.profile) << c.name;
    EXPECT_EQ(found->exif, exif) << c.name;
  }
}

TEST(ReadSourceMetadata, ReportsDamagedMetadataAsCorrupt) {
  const Bytes exif = exif_block();
  // Here the chunk layout itself is broken: no NUL after the name, no method byte after the NUL,
  // or no data at all. That fails the whole read, even though the EXIF block is intact.
  for (const auto& data : {bytes_of("no nul here"), bytes_of("name\0"sv), Bytes{}}) {
    const auto found = read_source_metadata(SourceKind::Png, png_with_iccp(data, exif));
    ASSERT_FALSE(found) << text_of(data);
    EXPECT_EQ(found.error(), ConversionError::corrupt());
  }
  // 12 and 13 bytes: the name matches, but the sequence number or the total is missing.
  for (const auto& contents : {bytes_of("ICC_PROFILE\0"sv), bytes_of("ICC_PROFILE\0\1"sv)}) {
    auto segments = *split_jpeg(libjpeg_write(8, 8));
    segments.insert(segments.begin() + 1, JpegSegment{0xE2, contents, {}});
    const auto found = read_source_metadata(SourceKind::Jpeg, *join_jpeg(segments));
    ASSERT_FALSE(found) << contents.size();
    EXPECT_EQ(found.error(), ConversionError::corrupt());
  }
  // Fourteen bytes hold an empty piece; an APP2 that is not a profile is not looked at.
  auto segments = *split_jpeg(libjpeg_write(8, 8));
  segments.insert(segments.begin() + 1, {JpegSegment{0xE2, bytes_of("ICC_PROFILE\0\1\1"sv), {}},
                                         JpegSegment{0xE2, bytes_of("ICC_PROFILE"sv), {}},
                                         JpegSegment{0xE2, bytes_of("FPXR\0"sv), {}}});
  // The result holds an empty profile, which is not the same as having none. The 11-byte name
  // lacks its NUL and so does not count as a profile.
  EXPECT_EQ(read_ok(SourceKind::Jpeg, *join_jpeg(segments)).icc_profile, Bytes{});
}

TEST(ReadSourceMetadata, GivesNothingForFilesItCannotTakeApartOrOtherKinds) {
  const Bytes icc = icc_profile(400);
  const Bytes exif = exif_block();
  const Bytes png = libpng_write(4, 4, {&icc, &exif});
  auto riff = *split_riff(libwebp_write(4, 4, true, false));
  riff.chunks.push_back({"EXIF", exif});
  riff.form = "WEBQ";
  // None of these is an error; the result is empty metadata. This differs from the damaged
  // metadata above, where the container can be read but a profile in it is malformed.
  const struct {
    const char* name;
    SourceKind kind;
    Bytes file;
  } cases[] = {
      {"not a WEBP form", SourceKind::Webp, *join_riff(riff)},
      {"truncated PNG", SourceKind::Png, Bytes(png.begin(), png.end() - 20)},
      {"PNG given as JPEG", SourceKind::Jpeg, png},
      {"empty", SourceKind::Png, {}},
      {"GIF", SourceKind::Gif, png},
      {"TIFF", SourceKind::Tiff, exif},
      {"unknown", SourceKind::Unknown, png},
  };
  for (const auto& c : cases) {
    const auto found = read_source_metadata(c.kind, c.file);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, SourceMetadata{}) << c.name;
  }
}

TEST(ReadPngMetadata, AnOpenFileGivesWhatItsBytesGive) {
  const Bytes exif = exif_block();
  const Bytes icc = icc_profile(400);
  const Bytes png = libpng_write(4, 4, {&icc, &exif});
  auto with_header = *split_png(libpng_write(4, 4));
  with_header.insert(with_header.end() - 1, PngChunk{"eXIf", join({bytes_of("Exif\0\0"sv), exif})});
  Bytes bad_type = png;
  // 8 signature bytes and 4 length bytes come first, so 13 is the second letter of IHDR. A digit
  // is not allowed in a chunk type.
  bad_type[13] = '1';  // inside IHDR's type
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"profile and EXIF", png},
      {"neither", libpng_write(4, 4)},
      {"EXIF with its header", *join_png(with_header)},
      {"profile method 1", png_with_iccp(join({bytes_of("name\0\1"sv), deflated(icc)}), exif)},
      {"profile without NUL", png_with_iccp(bytes_of("no nul here"), exif)},
      {"profile without method", png_with_iccp(bytes_of("name\0"sv), exif)},
      {"truncated", Bytes(png.begin(), png.end() - 20)},
      {"bad chunk type", bad_type},
      {"bytes after IEND", join({png, bytes_of("trailing junk")})},
      {"signature only", Bytes(png.begin(), png.begin() + 8)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmarind::testing::MemoryFile file;
    ASSERT_TRUE(file.file().write_all(c.file));
    // Compares the complete results, errors included, so both readers must agree on what counts as
    // corrupt, what is empty and what is ignored.
    EXPECT_EQ(read_png_metadata(file), read_source_metadata(SourceKind::Png, c.file));
  }
}

// ---- writing ----

TEST(EmbedMetadata, PngRoundTripPlacesTheProfileSecondAndExifLast) {
  const Bytes icc = icc_profile(20000);
  const Bytes exif = exif_block();
  const Bytes old_icc = icc_profile(300, 9);
  const Bytes old_exif = exif_block("Vieja");
  // The source already has both blocks, so this tests replacing them and not just adding.
  const auto out = embed_metadata(MetadataFormat::Png, libpng_write(12, 7, {&old_icc, &old_exif}), icc, exif);
  ASSERT_TRUE(out) << out.error();

  const auto chunks = *split_png(*out);
  const auto names = chunk_names(chunks);
  EXPECT_EQ(names[0], "IHDR");
  EXPECT_EQ(names[1], "iCCP");
  EXPECT_EQ(names[names.size() - 2], "eXIf");
  EXPECT_EQ(std::ranges::count(names, "iCCP"), 1);
  EXPECT_EQ(std::ranges::count(names, "eXIf"), 1);
  // The profile name written is "icc", followed by its NUL and compression method 0.
  EXPECT_TRUE(std::ranges::equal(std::span(chunks[1].data).first(5), bytes_of("icc\0\0"sv)));

  const auto png = libpng_read(*out);
  EXPECT_TRUE(png.decoded);
  EXPECT_EQ(png.width, 12u);
  EXPECT_EQ(png.icc, icc);
  EXPECT_EQ(png.exif, exif);
  EXPECT_EQ(read_ok(SourceKind::Png, *out), (SourceMetadata{icc, exif}));
  expect_exiftool_finds(*out, "out.png", icc);
}

TEST(EmbedMetadata, PngTakesEitherAlone) {
  const Bytes icc = icc_profile(500);
  const Bytes exif = exif_block();
  const Bytes plain = libpng_write(3, 3);
  // nullopt stands for no block to embed; the source has none either, so only the one given may
  // appear.
  const auto with_icc = embed_metadata(MetadataFormat::Png, plain, icc, std::nullopt);
  ASSERT_TRUE(with_icc);
  EXPECT_EQ(read_ok(SourceKind::Png, *with_icc), (SourceMetadata{icc, std::nullopt}));
  const auto with_exif = embed_metadata(MetadataFormat::Png, plain, std::nullopt, exif);
  ASSERT_TRUE(with_exif);
  EXPECT_EQ(read_ok(SourceKind::Png, *with_exif), (SourceMetadata{std::nullopt, exif}));
  EXPECT_TRUE(libpng_read(*with_exif).decoded);
}

TEST(EmbedMetadata, JpegSplitsALargeProfileAfterJfifAndExif) {
  const Bytes icc = icc_profile(100000);
  const Bytes exif = exif_block();
  const Bytes old = icc_profile(200, 4);
  const auto out = embed_metadata(MetadataFormat::Jpeg,
                                  libjpeg_write(40, 24, {&old, {join({bytes_of("Exif\0\0"sv), exif_block("Vieja")})}}),
                                  icc, exif);
  ASSERT_TRUE(out) << out.error();

  const auto jpeg = libjpeg_read(*out);
  ASSERT_TRUE(jpeg.decoded);
  EXPECT_EQ(jpeg.width, 40u);
  EXPECT_EQ(jpeg.height, 24u);
  // JFIF, EXIF and two profile segments. The old profile and the old EXIF segment would raise the
  // count if they had been kept.
  ASSERT_EQ(jpeg.markers.size(), 4u);
  EXPECT_EQ(jpeg.markers[0].first, JPEG_APP0);
  EXPECT_TRUE(std::ranges::equal(std::span(jpeg.markers[0].second).first(5), bytes_of("JFIF\0"sv)));
  EXPECT_EQ(jpeg.markers[1].first, JPEG_APP0 + 1);
  EXPECT_EQ(jpeg.markers[1].second, join({bytes_of("Exif\0\0"sv), exif}));
  for (std::uint8_t i = 0; i < 2; ++i) {
    const auto& [marker, contents] = jpeg.markers[2 + i];
    EXPECT_EQ(marker, JPEG_APP0 + 2);
    // 100,000 bytes split into 65,519 and 34,481. With the 14 bytes of name, NUL, sequence number
    // and total, the first segment reaches the maximum of 65,533.
    EXPECT_EQ(contents.size(), 14u + (i == 0 ? 65519u : 34481u));
    // Sequence numbers start at 1, and the total is the same in both segments.
    EXPECT_EQ(contents[12], i + 1);
    EXPECT_EQ(contents[13], 2);
  }
  EXPECT_EQ(jpeg.icc, icc);
  EXPECT_EQ(read_ok(SourceKind::Jpeg, *out), (SourceMetadata{icc, exif}));

  // Everything the encoder wrote after its header keeps its order.
  const auto before = *split_jpeg(libjpeg_write(40, 24));
  const auto after = *split_jpeg(*out);
  // Skips APP0 on one side, and APP0, APP1 and the two APP2 segments on the other. SOI is not in
  // either list.
  EXPECT_TRUE(std::ranges::equal(std::span(before).subspan(1), std::span(after).subspan(4)));
  expect_exiftool_finds(*out, "out.jpg", icc);
}

TEST(EmbedMetadata, JpegProfileSegmentCounts) {
  const Bytes plain = libjpeg_write(8, 8);
  // The number of pieces is size / 65519 + 1, so a profile that fills its last segment exactly is
  // followed by an empty one: 65,519 bytes give 65,519 and 0. Changing the rounding breaks the
  // cases on either side of the boundary.
  const struct {
    std::size_t size;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {200, {200}}, {65518, {65518}}, {65519, {65519, 0}}, {65520, {65519, 1}}, {2 * 65519, {65519, 65519, 0}},
  };
  for (const auto& c : cases) {
    const Bytes icc = icc_profile(c.size);
    const auto out = embed_metadata(MetadataFormat::Jpeg, plain, icc, std::nullopt);
    ASSERT_TRUE(out) << c.size;
    std::vector<std::size_t> pieces;
    const auto segments = *split_jpeg(*out);
    for (const auto& s : segments) {
      if (s.marker != 0xE2) continue;
      // 14 is the profile header of the segment, the 12-byte name and two counting bytes.
      pieces.push_back(s.contents.size() - 14);
      EXPECT_EQ(s.contents[13], c.pieces.size());
    }
    EXPECT_EQ(pieces, c.pieces) << c.size;
    EXPECT_EQ(read_ok(SourceKind::Jpeg, *out).icc_profile, icc) << c.size;
    EXPECT_TRUE(libjpeg_read(*out).decoded) << c.size;
  }
  // 255 x 65,519 - 1 bytes fill 255 pieces, the most a one-byte total can state. One byte more
  // would call for the empty piece, the 256th.
  EXPECT_TRUE(embed_metadata(MetadataFormat::Jpeg, plain, Bytes(255 * 65519 - 1), std::nullopt));
  EXPECT_FALSE(embed_metadata(MetadataFormat::Jpeg, plain, Bytes(255 * 65519), std::nullopt))
      << "a 256th segment cannot be numbered";
  // The six-byte header shares the segment: 65,527 + 6 = 65,533 just fits, and 65,528 does not.
  EXPECT_FALSE(embed_metadata(MetadataFormat::Jpeg, plain, std::nullopt, Bytes(65528)));
  EXPECT_TRUE(embed_metadata(MetadataFormat::Jpeg, plain, std::nullopt, Bytes(65527)));
}

TEST(EmbedMetadata, JpegExifAloneFollowsTheJfifHeader) {
  const Bytes exif = exif_block();
  const auto out = embed_metadata(MetadataFormat::Jpeg, libjpeg_write(8, 8), std::nullopt, exif);
  ASSERT_TRUE(out);
  const auto jpeg = libjpeg_read(*out);
  ASSERT_TRUE(jpeg.decoded);
  ASSERT_EQ(jpeg.markers.size(), 2u);
  EXPECT_EQ(jpeg.markers[0].first, JPEG_APP0);
  EXPECT_EQ(jpeg.markers[1].second, join({bytes_of("Exif\0\0"sv), exif}));
  EXPECT_EQ(read_ok(SourceKind::Jpeg, *out), (SourceMetadata{std::nullopt, exif}));
}

TEST(EmbedMetadata, LosslessWebpWithExifOnlyGetsAnExtendedHeader) {
  TempDir dir;
  for (const bool little : {true, false}) {
    Bytes exif = exif_block();
    // A minimal big-endian block of 14 bytes: byte order mark, offset 8 to the directory, an entry
    // count of 0 and four zero bytes for no further directory.
    if (!little) exif = join({bytes_of("MM\0*\0\0\0\x08\0\0"sv), {0, 0, 0, 0}});
    const auto out = embed_metadata(MetadataFormat::Webp, libwebp_write(21, 9, true, false), std::nullopt, exif);
    ASSERT_TRUE(out) << out.error();
    const auto riff = *split_riff(*out);
    EXPECT_EQ(chunk_names(riff.chunks), (std::vector<std::string>{"VP8X", "VP8L", "EXIF"}));
    // Flag 0x08 announces EXIF. Width and height are stored less one in three little-endian bytes
    // each, so 21 x 9 becomes 20 and 8.
    EXPECT_EQ(riff.chunks[0].data, (Bytes{0x08, 0, 0, 0, 20, 0, 0, 8, 0, 0}));
    // The block keeps its own byte order; it is not converted to the little-endian order of the
    // container.
    EXPECT_TRUE(std::ranges::equal(std::span(riff.chunks[2].data).first(4),
                                   little ? bytes_of("II*\0"sv) : bytes_of("MM\0*"sv)));

    const auto webp = libwebp_read(*out);
    ASSERT_TRUE(webp.decoded);
    EXPECT_EQ(webp.width, 21);
    EXPECT_EQ(webp.flags, 0x08u);
    EXPECT_EQ(webp.exif, exif);
    EXPECT_EQ(read_ok(SourceKind::Webp, *out), (SourceMetadata{std::nullopt, exif}));
    if (little) {
      EXPECT_EQ(exiftool("-s3 -Make -Orientation#", dir.write("out.webp", *out)), "Velmarind\n6\n");
    }
  }
}

TEST(EmbedMetadata, LossyWebpWithAlphaKeepsItsHeaderAndPutsTheProfileFirst) {
  const Bytes icc = icc_profile(3001);
  const Bytes exif = exif_block();
  const Bytes encoded = libwebp_write(10, 6, false, true);
  const auto before = *split_riff(encoded);
  ASSERT_EQ(chunk_names(before.chunks), (std::vector<std::string>{"VP8X", "ALPH", "VP8 "}));

  const auto out = embed_metadata(MetadataFormat::Webp, encoded, icc, exif);
  ASSERT_TRUE(out) << out.error();
  const auto riff = *split_riff(*out);
  EXPECT_EQ(chunk_names(riff.chunks), (std::vector<std::string>{"VP8X", "ICCP", "ALPH", "VP8 ", "EXIF"}));
  Bytes header = before.chunks[0].data;
  // 0x20 stands for the profile and 0x08 for EXIF. They are added to the encoder's flags, so the
  // alpha bit 0x10 stays set and the size bytes are unchanged.
  header[0] |= 0x28;
  EXPECT_EQ(riff.chunks[0].data, header);
  // The profile moved in at index 1, so the encoder's chunks are found one place further on, with
  // their contents untouched.
  EXPECT_EQ(riff.chunks[2], before.chunks[1]);
  EXPECT_EQ(riff.chunks[3], before.chunks[2]);

  const auto webp = libwebp_read(*out);
  ASSERT_TRUE(webp.decoded);
  EXPECT_EQ(webp.flags, 0x10u | 0x20u | 0x08u);
  EXPECT_EQ(webp.icc, icc);
  EXPECT_EQ(webp.exif, exif);
  EXPECT_EQ(read_ok(SourceKind::Webp, *out), (SourceMetadata{icc, exif}));
  expect_exiftool_finds(*out, "out.webp", icc);
}

TEST(EmbedMetadata, WebpWithoutExtendedHeaderGetsOneSizedFromTheBitstream) {
  const struct {
    const char* name;
    bool lossless;
    bool alpha;
    std::string bitstream;
    std::uint8_t flags;
  } cases[] = {
      {"lossy", false, false, "VP8 ", 0x20},
      {"lossless", true, false, "VP8L", 0x20},
      {"lossless with alpha", true, true, "VP8L", 0x30},
  };
  const Bytes icc = icc_profile(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = embed_metadata(MetadataFormat::Webp, libwebp_write(300, 2, c.lossless, c.alpha), icc,
                                    std::nullopt);
    ASSERT_TRUE(out) << out.error();
    const auto riff = *split_riff(*out);
    EXPECT_EQ(chunk_names(riff.chunks), (std::vector<std::string>{"VP8X", "ICCP", c.bitstream}));
    // 300 - 1 = 299 = 0x012B, stored as 2B 01 00, and 2 - 1 = 1. The width needs two bytes here,
    // which shows a wrong byte order. The alpha flag in the third case has to come from the
    // bitstream, since the source has no VP8X to copy it from.
    EXPECT_EQ(riff.chunks[0].data, (Bytes{c.flags, 0, 0, 0, 0x2B, 0x01, 0, 1, 0, 0}));
    const auto webp = libwebp_read(*out);
    ASSERT_TRUE(webp.decoded);
    EXPECT_EQ(webp.flags, c.flags);
    EXPECT_EQ(webp.icc, icc);
  }
}

TEST(EmbedMetadata, ReportsFilesItCannotTakeApart) {
  const Bytes exif = exif_block();
  auto riff = *split_riff(libwebp_write(4, 4, true, false));
  riff.form = "AVI ";
  const Bytes not_webp = *join_riff(riff);
  // The form is right, but without VP8 or VP8L there is no picture to take a size from.
  riff = RiffFile{"WEBP", {{"ANIM", Bytes(6)}}};
  const Bytes no_bitstream = *join_riff(riff);
  const Bytes png = libpng_write(4, 4);
  const struct {
    const char* name;
    MetadataFormat format;
    Bytes file;
  } cases[] = {
      {"JPEG bytes as PNG", MetadataFormat::Png, libjpeg_write(4, 4)},
      {"PNG without IHDR first", MetadataFormat::Png, *join_png(std::vector<PngChunk>{{"IEND", {}}})},
      {"PNG cut short", MetadataFormat::Png, Bytes(png.begin(), png.end() - 3)},
      {"PNG bytes as JPEG", MetadataFormat::Jpeg, png},
      {"RIFF that is not WEBP", MetadataFormat::Webp, not_webp},
      {"WEBP without a bitstream", MetadataFormat::Webp, no_bitstream},
      {"empty", MetadataFormat::Webp, {}},
  };
  for (const auto& c : cases) {
    const auto out = embed_metadata(c.format, c.file, std::nullopt, exif);
    // Unlike reading, which returns empty metadata for such files, embedding must fail with a text
    // that says why.
    ASSERT_FALSE(out) << c.name;
    EXPECT_FALSE(out.error().empty()) << c.name;
  }
}

TEST(TakeMetadataSegment, RemovesOneChunkAndMovesTheRestUp) {
  std::vector<RiffChunk> chunks = {{"VP8X", {}}, {"ALPH", {}}, {"ICCP", {1}}, {"EXIF", {}}};
  EXPECT_EQ(take_metadata_segment(chunks, 2), (RiffChunk{"ICCP", {1}}));
  EXPECT_EQ(chunk_names(chunks), (std::vector<std::string>{"VP8X", "ALPH", "EXIF"}));
  // Three chunks are left, so index 3 is one past the end and must throw, not reach outside the
  // vector.
  EXPECT_THROW(take_metadata_segment(chunks, 3), std::out_of_range);
}

}  // namespace
}  // namespace velmarind::engine::raster
