/*
 * Makes test pictures as raw samples, encodes them to PNG, JPEG and HEIC, and decodes or probes
 * finished files so that tests can compare results. Pixels is the common currency: the generators
 * fill it, the encoders take it and the readers give it back. Everything done by an outside
 * program goes through run_program, on which ffmpeg, ffprobe and exiftool_tag are thin layers.
 * Encoders report trouble as a gtest failure with empty bytes, while readers return an empty or
 * null result and leave the verdict to the test.
 */
#include "support/media_files.hpp"

#include <glib.h>
#include <libheif/heif.h>
#include <png.h>

#include <cstdio>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "support/jpeg_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::testing {

// The argv entries point into args, so args must not change before the spawn returns. No shell is
// involved, so paths with spaces need no quoting. The output is taken as a C string and ends at
// its first NUL byte; binary results therefore go through a file, as in photo_image.
std::optional<std::string> run_program(std::vector<std::string> args) {
  std::vector<gchar*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                nullptr, &out, nullptr, &status, nullptr);
  std::optional<std::string> text;
  // The wait status means something only when the spawn succeeded, so ran is tested first. A
  // program that succeeds without printing gives an empty string, not nullopt.
  if (ran && g_spawn_check_wait_status(status, nullptr)) text = std::string(out != nullptr ? out : "");
  g_free(out);
  return text;
}

// The channel count comes from left alone, so right must have the same number of samples. With an
// odd width the right half gets the extra column: at width 5, columns 0 and 1 are left and 2 to 4
// are right.
Pixels two_halves(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> left,
                  std::vector<std::uint8_t> right) {
  Pixels pixels{width, height, static_cast<unsigned>(left.size()), {}};
  pixels.samples.reserve(std::size_t{width} * height * pixels.channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& colour = x < width / 2 ? left : right;
      pixels.samples.insert(pixels.samples.end(), colour.begin(), colour.end());
    }
  }
  return pixels;
}

// Depends on nothing but the coordinates, so equal sizes give identical pictures.
Pixels busy_picture(std::uint32_t width, std::uint32_t height) {
  Pixels pixels{width, height, 3, {}};
  pixels.samples.reserve(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double dx = x - width / 2.0;
      const double dy = y - height / 2.0;
      // The sine is scaled to 0..255 so that the cast cannot overflow; a ring repeats about every
      // 19 pixels (2π × 3).
      const auto ring = static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(std::sqrt(dx * dx + dy * dy) / 3.0));
      pixels.samples.push_back(ring);
      pixels.samples.push_back(static_cast<std::uint8_t>((x * 7 + y * 3) % 256));
      // A 16-pixel checkerboard adds 0 or 200 and the xor pattern at most 55, so the sum stays
      // within 255. At x = 16, y = 0 it is 200 + 16 = 216.
      pixels.samples.push_back(static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) * 200 + (x ^ y) % 56));
    }
  }
  return pixels;
}

std::vector<std::uint8_t> encode_png(const Pixels& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = pixels.width;
  image.height = pixels.height;
  image.format = pixels.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // A first pass without a buffer only measures the file. The row stride of 0 tells libpng that
  // rows are tightly packed, as Pixels stores them.
  if (!png_image_write_get_memory_size(image, size, 0, pixels.samples.data(), 0, nullptr)) {
    ADD_FAILURE() << "libpng: " << image.message;
    return {};
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.samples.data(), 0, nullptr)) {
    ADD_FAILURE() << "libpng: " << image.message;
    return {};
  }
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> encode_png_with(const std::function<void(png_structp, png_infop)>& write) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Errors raised by libpng inside `write` also land here. The jump skips the callback's remaining
  // frames, so `write` must not hold objects that rely on their destructors at that point.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the picture";
    return {};
  }
  // The flush callback is empty but must be given: with a null one libpng falls back to its stdio
  // flush, which would treat the vector as a FILE.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + length);
      },
      [](png_structp) {});
  write(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Takes RGB only: four-channel samples fail the size check in make_rgb_jpeg, as 2 x 2 RGBA has 16
// bytes where 12 are expected.
std::vector<std::uint8_t> encode_jpeg(const Pixels& pixels, const std::vector<std::uint8_t>& exif) {
  std::vector<JpegSegment> segments;
  if (!exif.empty()) {
    // EXIF readers recognise the APP1 segment by these six bytes; offsets in the TIFF block count
    // from just after them.
    JpegSegment app1{JPEG_APP0 + 1, {'E', 'x', 'i', 'f', 0, 0}};
    app1.contents.insert(app1.contents.end(), exif.begin(), exif.end());
    segments.push_back(std::move(app1));
  }
  return make_rgb_jpeg(pixels.width, pixels.height, pixels.samples, 92, segments);
}

namespace {

// Appends rather than assigns, so the file comes out whole even if libheif delivers it in several
// pieces.
heif_error append_bytes(heif_context*, const void* data, size_t size, void* user) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

std::vector<std::uint8_t> encode_heic(const Pixels& pixels) {
  // The encoders are plug-ins that live only between heif_init and
  // heif_deinit: held for the whole encoding.
  heif_init(nullptr);
  std::vector<std::uint8_t> bytes;
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  heif_image_handle* handle = nullptr;
  // Each later step runs only while status is still OK, so the first error falls through to the
  // shared clean-up, where null pointers mark what was not created.
  heif_error status = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  if (status.code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, 90);
    status = heif_image_create(static_cast<int>(pixels.width), static_cast<int>(pixels.height), heif_colorspace_RGB,
                               pixels.channels == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                               &image);
  }
  if (status.code == heif_error_Ok) {
    status = heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(pixels.width),
                                  static_cast<int>(pixels.height), 8);
  }
  if (status.code == heif_error_Ok) {
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const std::size_t row = std::size_t{pixels.width} * pixels.channels;
    // Copied row by row because libheif may pad its rows: stride can be larger than width ×
    // channels.
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
      std::copy_n(pixels.samples.data() + y * row, row, plane + std::size_t{y} * static_cast<std::size_t>(stride));
    }
    status = heif_context_encode_image(context, image, encoder, nullptr, &handle);
  }
  if (status.code == heif_error_Ok) {
    heif_writer writer{1, append_bytes};
    status = heif_context_write(context, &writer, &bytes);
  }
  if (status.code != heif_error_Ok) {
    ADD_FAILURE() << "libheif: " << status.message;
    bytes.clear();
  }
  // Everything taken from libheif is released before the context is freed, and heif_deinit comes
  // last.
  if (handle != nullptr) heif_image_handle_release(handle);
  if (image != nullptr) heif_image_release(image);
  if (encoder != nullptr) heif_encoder_release(encoder);
  heif_context_free(context);
  heif_deinit();
  return bytes;
}

// The value is stored low byte first: 6 becomes 6, 0, followed by two zero bytes that fill the
// entry's four-byte value field. The block is 26 bytes long (8 header, 2 count, 12 entry, 4 next
// offset). Values outside 1 to 8 are written unchanged.
std::vector<std::uint8_t> exif_with_orientation(std::uint16_t orientation) {
  // "II", 42, IFD at 8; one entry: 0x0112 SHORT x1 = orientation; no next IFD.
  return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
          static_cast<std::uint8_t>(orientation & 0xff), static_cast<std::uint8_t>(orientation >> 8), 0, 0,
          0, 0, 0, 0};
}

std::optional<Pixels> read_png(const std::filesystem::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it. libpng converts to
  // this format, so an RGB or grey file also comes back with four channels.
  image.format = PNG_FORMAT_RGBA;
  Pixels pixels{image.width, image.height, 4, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, pixels.samples.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pixels;
}

namespace {

// Same layout rule as FixtureErrors: the handler's cast relies on manager being first.
struct ReadErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

}  // namespace

// Gives nullopt when the file cannot be opened or libjpeg meets a fatal error. Data that ends
// early is only a warning to libjpeg, so a truncated file can still yield facts.
std::optional<JpegFacts> read_jpeg(const std::filesystem::path& file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return std::nullopt;
  jpeg_decompress_struct cinfo{};
  ReadErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ReadErrors*>(c->err)->jump, 1); };
  JpegFacts facts;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, in.get());
  jpeg_read_header(&cinfo, TRUE);
  // Reading the header resets the output colour space to a default, so this has to come after it
  // and before jpeg_start_decompress.
  cinfo.out_color_space = JCS_RGB;
  // Component 0 is luma in a YCbCr file; 4:2:0 typically shows as 2 and 2 here.
  facts.luma_h_sampling = cinfo.comp_info[0].h_samp_factor;
  facts.luma_v_sampling = cinfo.comp_info[0].v_samp_factor;
  facts.progressive = cinfo.progressive_mode != 0;
  jpeg_start_decompress(&cinfo);
  facts.pixels = Pixels{cinfo.output_width, cinfo.output_height, 3,
                        std::vector<std::uint8_t>(std::size_t{cinfo.output_width} * cinfo.output_height * 3)};
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = facts.pixels.samples.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return facts;
}

nlohmann::json ffprobe(const std::filesystem::path& file) {
  const auto out = run_program(
      {"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", "-i", file.string()});
  if (!out) return nullptr;
  // Exceptions are off: output that is not JSON gives a discarded value, which is different from
  // the null returned when ffprobe fails.
  return nlohmann::json::parse(*out, nullptr, false);
}

engine::raster::WorkingImage photo_image(std::uint32_t width, std::uint32_t height,
                                         engine::raster::PixelLayout layout) {
  using engine::raster::PixelLayout;
  const char* format = layout == PixelLayout::RGB8    ? "rgb24"
                       : layout == PixelLayout::RGBA8 ? "rgba"
                       : layout == PixelLayout::RGB16 ? "rgb48le"
                                                      : "rgba64le";
  TempDir dir;
  const auto raw = dir / "photo.raw";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // One raw frame has no header, so the file is just the samples: 4 x 2 in rgb48le is 4 × 2 × 3 ×
  // 2 = 48 bytes. A failing ffmpeg is recorded as a test failure, but the function carries on.
  EXPECT_TRUE(ffmpeg({"-f", "lavfi", "-i", "mandelbrot=s=" + size, "-f", "lavfi", "-i",
                      "gradients=s=" + size + ":type=radial", "-filter_complex",
                      "[0:v][1:v]blend=all_mode=overlay,noise=alls=12:allf=t,format=" + std::string(format),
                      "-frames:v", "1", "-f", "rawvideo", raw.string()}));
  const auto bytes = read_bytes(raw);
  if (!engine::raster::is_16_bit(layout)) return {width, height, layout, bytes};
  // Two bytes make one sample, 48 bytes giving 24. The memcpy keeps the byte order, so the
  // little-endian formats chosen above read correctly on a little-endian host.
  std::vector<std::uint16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  return {width, height, layout, std::move(samples)};
}

bool ffmpeg(std::vector<std::string> args) {
  // -nostdin keeps ffmpeg from reading the test's terminal, and -y lets it overwrite an existing
  // output instead of asking.
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  return run_program(std::move(args)).has_value();
}

// -s3 prints bare values without tag names. An absent tag and a failed exiftool run both give an
// empty string.
std::string exiftool_tag(const std::filesystem::path& file, const std::string& tag) {
  auto out = run_program({"exiftool", "-s3", "-n", "-" + tag, file.string()}).value_or("");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace velmarind::testing
