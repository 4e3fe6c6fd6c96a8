// Writes the fuzz targets' seed corpora: small valid files of every kind
// each reader handles, made here with the libraries' own encoders (or byte
// by byte where the format is that simple). Usage: make_seeds <folder>;
// each target's seeds go to <folder>/<target>/.
#include <gif_lib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The output folder. main sets it before it calls a seed maker, since save and tiff build their
// paths from it.
fs::path root;

// Makes the target's folder if needed, then replaces a file of that name, so a second run into the
// same folder renews its seeds. Binary mode stops newline translation, and the temporary stream
// closes the file at the end of the statement. No bytes give an empty file.
void save(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void save_text(const std::string& target, const std::string& name, std::string_view text) {
  save(target, name, Bytes(text.begin(), text.end()));
}

// A small busy picture, 3 or 4 channels.
Bytes picture(unsigned width, unsigned height, unsigned channels) {
  Bytes out;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      // Integer division keeps both ramps below 255: for width 4 the first channel runs 0, 63,
      // 127, 191. The other channels wrap in the cast: x = 63, y = 0 gives 1008, stored as 240.
      // Rows carry no padding, so a row is exactly width * channels bytes, which the callers'
      // strides rely on.
      out.push_back(static_cast<std::uint8_t>(x * 255 / width));
      out.push_back(static_cast<std::uint8_t>(y * 255 / height));
      out.push_back(static_cast<std::uint8_t>((x ^ y) * 16));
      if (channels == 4) out.push_back(static_cast<std::uint8_t>((x + y) * 8));
    }
  }
  return out;
}

// Appends the low bytes of v, lowest first: put_le(b, 2835, 4) appends 0x13, 0x0B, 0, 0. At most 4
// bytes may be asked for, since shifting a 32-bit value by 32 is undefined.
void put_le(Bytes& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ---- BMP and ICO ------------------------------------------------------------

// A bitmap's info header and rows (bottom-up), without the file header.
Bytes dib(unsigned width, unsigned height, unsigned bpp, std::uint32_t compression, const Bytes& palette,
          const Bytes& rows, std::uint32_t header_size = 40) {
  // The fields up to the masks add up to exactly 40 bytes, so their order and widths are fixed.
  // The rows must arrive already padded to a multiple of four bytes, because nothing here pads
  // them. A palette colour takes four bytes, so 16 palette bytes are counted as 4 colours.
  Bytes b;
  put_le(b, header_size, 4);
  put_le(b, width, 4);
  put_le(b, height, 4);
  put_le(b, 1, 2);
  put_le(b, bpp, 2);
  put_le(b, compression, 4);
  put_le(b, static_cast<std::uint32_t>(rows.size()), 4);
  put_le(b, 2835, 4);
  put_le(b, 2835, 4);
  put_le(b, static_cast<std::uint32_t>(palette.size() / 4), 4);
  put_le(b, 0, 4);
  // Bit fields: the four masks inside a 56-byte header.
  if (compression == 3) {
    for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put_le(b, mask, 4);
  }
  // Fills a longer header with zeros so that the palette starts at header_size. With the masks, 40
  // + 16 already makes 56 and nothing is added.
  if (b.size() < header_size) b.resize(header_size, 0);
  b.insert(b.end(), palette.begin(), palette.end());
  b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

// pixel_offset counts from the start of the info header; the 14 bytes of the file header are added
// here. pal4.bmp passes 40 + 16 = 56 and stores 70. It must cover the header and the palette, or
// palette bytes would be read as pixels.
Bytes bmp_file(const Bytes& info, std::uint32_t pixel_offset) {
  Bytes b = {'B', 'M'};
  put_le(b, static_cast<std::uint32_t>(14 + info.size()), 4);
  put_le(b, 0, 4);
  put_le(b, 14 + pixel_offset, 4);
  b.insert(b.end(), info.begin(), info.end());
  return b;
}

void bmp_seeds() {
  Bytes rows24;
  for (unsigned y = 0; y < 3; ++y) {
    const Bytes row = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};  // 4 pixels + padding
    // Leaves out the last four zeros: four 24-bit pixels take 12 bytes, already the multiple of
    // four that a BMP row needs.
    rows24.insert(rows24.end(), row.begin(), row.end() - 4);
  }
  save("bmp_ico", "rgb24.bmp", bmp_file(dib(4, 3, 24, 0, {}, rows24), 40));
  const Bytes palette = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
  // Two indices per byte, so 8 pixels fill a 4-byte row without padding. The bottom row comes
  // first: 0, 1, 2, 3, 3, 2, 1, 0.
  save("bmp_ico", "pal4.bmp", bmp_file(dib(8, 2, 4, 0, palette, {0x01, 0x23, 0x32, 0x10, 0x33, 0x22, 0x11, 0x00}),
                                        40 + static_cast<std::uint32_t>(palette.size())));
  // One byte holds the 8 pixels and three zeros pad the row. Only two colours, 8 palette bytes, go
  // in, hence the offset 40 + 8 = 48.
  save("bmp_ico", "pal1.bmp", bmp_file(dib(8, 2, 1, 0, Bytes(palette.begin(), palette.begin() + 8),
                                            {0xA5, 0, 0, 0, 0x5A, 0, 0, 0}), 48));
  const Bytes rgba = picture(3, 2, 4);
  save("bmp_ico", "bitfields32.bmp", bmp_file(dib(3, 2, 32, 3, {}, rgba, 56), 56));
  // The data is run pairs: 4, 1 is four pixels of index 1; 0, 0 ends the line; 4, 2 is four pixels
  // of index 2; 0, 1 ends the bitmap.
  save("bmp_ico", "rle8.bmp", bmp_file(dib(4, 2, 8, 1, palette, {4, 1, 0, 0, 4, 2, 0, 1}),
                                        40 + static_cast<std::uint32_t>(palette.size())));
  // An icon with a bitmap entry (colour rows and AND mask) and a PNG entry.
  Bytes icon_bitmap = dib(2, 4, 32, 0, {}, picture(2, 2, 4));
  // The header above says height 4 for a picture 2 pixels high, because an icon counts the colour
  // rows and the mask rows together. The mask has one bit per pixel and 4 bytes per row, bottom
  // row first: 0x40 marks the right pixel below, 0x80 the left pixel above.
  icon_bitmap.insert(icon_bitmap.end(), {0x40, 0, 0, 0, 0x80, 0, 0, 0});
  Bytes ico = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 32, 0};
  put_le(ico, static_cast<std::uint32_t>(icon_bitmap.size()), 4);
  // The bitmap starts after the 6-byte icon header and one 16-byte entry. Each further entry would
  // move it by 16.
  put_le(ico, 22, 4);
  ico.insert(ico.end(), icon_bitmap.begin(), icon_bitmap.end());
  save("bmp_ico", "bitmap.ico", ico);
}

// ---- TGA ----------------------------------------------------------------------

Bytes tga(std::uint8_t type, unsigned width, unsigned height, std::uint8_t bits, std::uint8_t descriptor,
          const Bytes& map, std::uint8_t map_bits, const Bytes& data) {
  // Entries take whole bytes: 6 map bytes at 24 bits make 2 entries. The test for 0 also avoids a
  // division by zero, as (0 + 7) / 8 is 0.
  const unsigned entries = map_bits == 0 ? 0 : static_cast<unsigned>(map.size() / ((map_bits + 7) / 8));
  Bytes b = {0, static_cast<std::uint8_t>(map.empty() ? 0 : 1), type, 0, 0};
  put_le(b, entries, 2);
  b.push_back(map_bits);
  // The x and y origin, two bytes each. The fields after it complete the 18-byte header, and since
  // the ID length in the first byte is 0, the map or the pixels must follow at once.
  put_le(b, 0, 4);
  put_le(b, width, 2);
  put_le(b, height, 2);
  b.push_back(bits);
  b.push_back(descriptor);
  b.insert(b.end(), map.begin(), map.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void tga_seeds() {
  save("tga", "rgb24.tga", tga(2, 4, 3, 24, 0, {}, 0, picture(4, 3, 3)));
  // In the descriptor 0x28 the low four bits give 8 alpha bits and bit 5 puts the first row at the
  // top. The other seeds use 0, with the bottom row first.
  save("tga", "rgba32-top.tga", tga(2, 3, 2, 32, 0x28, {}, 0, picture(3, 2, 4)));
  // A packet's high bit marks a run and its low seven bits hold the count less one. 0x83 repeats
  // one pixel 4 times, 0x01 brings 2 raw pixels and 0x81 repeats one twice: 4 + 2 + 2 = 8, the
  // full 4 x 2 picture.
  save("tga", "rle24.tga", tga(10, 4, 2, 24, 0, {}, 0, {0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9, 0x81, 9, 9, 9}));
  save("tga", "mapped.tga", tga(1, 2, 2, 8, 0, {10, 20, 30, 40, 50, 60}, 24, {0, 1, 1, 0}));
  save("tga", "gray-rle.tga", tga(11, 4, 1, 8, 0, {}, 0, {0x82, 7, 0x00, 200}));
  // Two little-endian pixels with five bits per colour: 0x7C00 is full red and 0x03E0 full green.
  save("tga", "rgb16.tga", tga(2, 2, 1, 16, 0, {}, 0, {0x00, 0x7C, 0xE0, 0x03}));
}

// ---- GIF ----------------------------------------------------------------------

int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  // UserData is the pointer given to EGifOpen, here the byte vector in gif. The full length must
  // be returned, because giflib takes a smaller count as a failed write.
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// Encodes two frames of four colours into memory. The calls follow the order of the format: the
// screen first, then for each frame its control extension, its descriptor and exactly five lines.
// gif_write fills the vector until EGifCloseFile adds the trailer, so the bytes are complete only
// after that call.
Bytes gif(bool interlaced, bool transparent) {
  Bytes bytes;
  int error = 0;
  GifFileType* file = EGifOpen(&bytes, gif_write, &error);
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifPutScreenDesc(file, 6, 5, 2, 0, map);
  for (int frame = 0; frame < 2; ++frame) {
    if (transparent) {
      GraphicsControlBlock control{};
      control.TransparentColor = 3;
      control.DelayTime = 10;
      GifByteType extension[4];
      EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(EGifGCBToExtension(&control, extension)),
                       extension);
    }
    // The frame number is also the left edge, so the second frame covers columns 1 to 5 and still
    // fits the screen of width 6. The null map makes the frame use the screen's colours.
    EGifPutImageDesc(file, frame, 0, 5, 5, interlaced, nullptr);
    for (int y = 0; y < 5; ++y) {
      GifPixelType line[5];
      // The remainder keeps each index within the four colours: frame 1 starts with 1, 2, 3, 0, 1.
      // Index 3 is the one that the control block makes transparent.
      for (int x = 0; x < 5; ++x) line[x] = static_cast<GifPixelType>((x + y + frame) % 4);
      EGifPutLine(file, line, 5);
    }
  }
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return bytes;
}

void gif_seeds() {
  save("gif", "plain.gif", gif(false, false));
  save("gif", "interlaced-transparent.gif", gif(true, true));
}

// ---- PNG ----------------------------------------------------------------------

Bytes png(unsigned width, unsigned height, std::uint32_t format, const void* pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  // This call only finds the size. The second one writes and sets size to the bytes used, to which
  // the buffer is then cut. A row stride of 0 means packed rows, as picture makes them. If either
  // call fails, the result is empty.
  if (!png_image_write_get_memory_size(image, size, 0, pixels, 0, nullptr)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr)) return {};
  out.resize(size);
  return out;
}

void png_seeds() {
  const Bytes rgb = picture(5, 4, 3);
  const Bytes rgba = picture(5, 4, 4);
  save("png", "rgb.png", png(5, 4, PNG_FORMAT_RGB, rgb.data()));
  save("png", "rgba.png", png(5, 4, PNG_FORMAT_RGBA, rgba.data()));
  std::vector<std::uint16_t> wide(5 * 4 * 4);
  // The cast wraps past 65535: element 22 is 66000, stored as 464.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint16_t>(i * 3000);
  save("png", "rgba16.png", png(5, 4, PNG_FORMAT_LINEAR_RGB_ALPHA, wide.data()));
  const Bytes gray(5 * 4, 77);
  save("png", "gray.png", png(5, 4, PNG_FORMAT_GRAY, gray.data()));
  // A palette picture: the simplified writer makes one for colour-mapped input.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4;
  image.height = 2;
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = 2;
  const Bytes colours = {255, 0, 0, 0, 0, 255};
  // One byte per pixel, and each value must stay below colormap_entries.
  const Bytes indices = {0, 1, 1, 0, 1, 0, 0, 1};
  png_alloc_size_t size = 0;
  if (png_image_write_get_memory_size(image, size, 0, indices.data(), 0, colours.data())) {
    Bytes out(size);
    if (png_image_write_to_memory(&image, out.data(), &size, 0, indices.data(), 0, colours.data())) {
      out.resize(size);
      save("png", "palette.png", out);
    }
  }
}

// ---- JPEG ---------------------------------------------------------------------

Bytes jpeg(unsigned width, unsigned height, int components, bool progressive) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it. The standard one ends the process on a fatal error, so the calls below return no
  // status to test.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  // The defaults are chosen from in_color_space, so they come after it. Quality and progression
  // then alter those defaults and must follow, before compression starts.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const Bytes pixels = components == 1 ? Bytes(width * height, 90) : picture(width, height, components);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop. In a 16-pixel RGB
    // picture row 2 starts at byte 2 * 16 * 3 = 96.
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + cinfo.next_scanline * width * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The pointer and size are final only after jpeg_finish_compress. The library allocates the
  // buffer with malloc and leaves it to the caller, so it is copied and then freed here.
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

void jpeg_seeds() {
  save("jpeg", "baseline.jpg", jpeg(16, 8, 3, false));
  // Neither 17 nor 9 is a multiple of 8, so the blocks at the right and bottom edges are only
  // partly covered by the picture.
  save("jpeg", "progressive.jpg", jpeg(17, 9, 3, true));
  save("jpeg", "gray.jpg", jpeg(8, 8, 1, false));
  save("jpeg", "cmyk.jpg", jpeg(8, 8, 4, false));
}

// ---- TIFF ---------------------------------------------------------------------

struct TiffSeed {
  const char* name;
  std::uint16_t bits;
  std::uint16_t samples;
  std::uint16_t photometric;
  std::uint16_t compression;
  std::uint16_t extra;  // 0: none
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  bool tiled = false;
};

// Writes one 16 x 16 picture straight to its path, because TIFFOpen takes a file name, and so
// makes the folder itself instead of going through save. The tags that fix the layout must be set
// before the first tile or scanline. A file that cannot be opened is skipped.
void tiff(const TiffSeed& seed) {
  const fs::path path = root / "tiff" / seed.name;
  fs::create_directories(path.parent_path());
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return;
  const unsigned width = 16, height = 16;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, seed.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, seed.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, seed.photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, seed.compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, seed.planar);
  TIFFSetField(tif, TIFFTAG_MAKE, "Acme");
  TIFFSetField(tif, TIFFTAG_ORIENTATION, 6);
  if (seed.extra != 0) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &seed.extra);
  if (seed.photometric == PHOTOMETRIC_PALETTE) {
    // One entry for each possible sample value: 4 bits give 16. The same array serves red, green
    // and blue, so each entry is the same grey.
    std::vector<std::uint16_t> map(std::size_t{1} << seed.bits, 30000);
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  }
  // Separate planes hold one sample per pixel each: gray-alpha-planes.tif gets 2 planes of 1
  // sample, while rgb8.tif gets 1 plane of 3.
  const std::size_t planes = seed.planar == PLANARCONFIG_SEPARATE ? seed.samples : 1;
  const std::size_t per_pixel = seed.planar == PLANARCONFIG_SEPARATE ? 1 : seed.samples;
  if (seed.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    // A single tile covers the picture, as tile sides must be multiples of 16. Three 32-bit
    // samples make 16 * 16 * 3 * 32 / 8 = 3072 bytes.
    Bytes tile(16 * 16 * per_pixel * seed.bits / 8, 0);
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t plane = 0; plane < planes; ++plane) {
      TIFFWriteTile(tif, tile.data(), 0, 0, 0, static_cast<std::uint16_t>(plane));
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    // Rounded up to whole bytes: 2 for one bit, 8 for the 4-bit palette, 128 for four 16-bit
    // samples. The rows go out in ascending order within each plane, since compressed strips are
    // written in sequence.
    Bytes row((width * per_pixel * seed.bits + 7) / 8, 0);
    for (std::size_t plane = 0; plane < planes; ++plane) {
      for (unsigned y = 0; y < height; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 5 + y * 11);
        TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(plane));
      }
    }
  }
  TIFFClose(tif);
}

void tiff_seeds() {
  const std::vector<TiffSeed> seeds = {
      {"rgb8.tif", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0},
      {"rgba16-deflate.tif", 16, 4, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_ASSOCALPHA},
      {"gray-lzw.tif", 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 0},
      {"gray-alpha-planes.tif", 8, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, EXTRASAMPLE_UNASSALPHA,
       PLANARCONFIG_SEPARATE},
      {"float-tiled.tif", 32, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, PLANARCONFIG_CONTIG, true},
      {"palette4.tif", 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 0},
      {"bilevel.tif", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 0},
  };
  for (const auto& seed : seeds) tiff(seed);
}

// ---- WEBP ---------------------------------------------------------------------

void webp_seeds() {
  const Bytes rgba = picture(12, 8, 4);
  const Bytes rgb = picture(12, 8, 3);
  std::uint8_t* out = nullptr;
  // The stride is in bytes: 12 pixels take 36 as RGB and 48 as RGBA. Each encoder call allocates a
  // new buffer, so WebPFree must run before out is used again.
  std::size_t size = WebPEncodeRGB(rgb.data(), 12, 8, 36, 70, &out);
  save("webp", "lossy.webp", Bytes(out, out + size));
  WebPFree(out);
  size = WebPEncodeLosslessRGBA(rgba.data(), 12, 8, 48, &out);
  save("webp", "lossless-alpha.webp", Bytes(out, out + size));
  WebPFree(out);
  size = WebPEncodeRGBA(rgba.data(), 12, 8, 48, 60, &out);
  save("webp", "lossy-alpha.webp", Bytes(out, out + size));
  WebPFree(out);

  WebPAnimEncoderOptions options;
  // Fails when the library's version does not match its header. The three still pictures are saved
  // by then, so only the animation is left out.
  if (WebPAnimEncoderOptionsInit(&options) == 0) return;
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(12, 8, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  for (int frame = 0; frame < 3; ++frame) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Must be set before the import, which picks ARGB or YUV storage by it.
    pic.use_argb = 1;
    pic.width = 12;
    pic.height = 8;
    Bytes moved = rgba;
    // Changes only the first channel of each pixel, wrapping at 256: in column 11 it is 233, and
    // frame 2 adds 120, so 97 is stored.
    for (std::size_t i = 0; i < moved.size(); i += 4) moved[i] = static_cast<std::uint8_t>(moved[i] + frame * 60);
    WebPPictureImportRGBA(&pic, moved.data(), 48);
    WebPAnimEncoderAdd(encoder, &pic, frame * 100, &config);
    WebPPictureFree(&pic);
  }
  // A null picture closes the sequence. The frames start at 0, 100 and 200 ms, so the end at 300
  // gives the last one 100 ms.
  WebPAnimEncoderAdd(encoder, nullptr, 300, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (WebPAnimEncoderAssemble(encoder, &data) != 0) save("webp", "animated.webp", Bytes(data.bytes, data.bytes + data.size));
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
}

// ---- HEIF and AVIF ------------------------------------------------------------

heif_error heif_write(heif_context*, const void* data, size_t size, void* user) {
  auto* out = static_cast<Bytes*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

void heif(heif_compression_format format, bool alpha, const char* name) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // Which encoders exist depends on how libheif was built. Without one for this format the seed is
  // left out and the others still get made.
  if (heif_context_get_encoder_for_format(context, format, &encoder).code != heif_error_Ok) {
    heif_context_free(context);
    return;
  }
  heif_encoder_set_lossy_quality(encoder, 50);
  heif_image* image = nullptr;
  const int width = 64, height = 64;
  heif_image_create(width, height, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                    &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const Bytes pixels = picture(width, height, alpha ? 4 : 3);
  for (int y = 0; y < height; ++y) {
    // The library may pad its rows, so stride can exceed the width in bytes. Copying row by row
    // keeps the packed source aligned with the plane.
    std::copy_n(pixels.data() + y * width * (alpha ? 4 : 3), width * (alpha ? 4 : 3), plane + y * stride);
  }
  heif_image_handle* handle = nullptr;
  if (heif_context_encode_image(context, image, encoder, nullptr, &handle).code == heif_error_Ok) {
    const Bytes exif = {0, 0, 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Comes after the encoding, which yields the handle, and before heif_context_write, or the
    // file would lack the block. The block holds a little-endian TIFF header whose directory, at
    // offset 8, has no entries.
    heif_context_add_exif_metadata(context, handle, exif.data(), static_cast<int>(exif.size()));
    Bytes out;
    heif_writer writer{1, heif_write};
    if (heif_context_write(context, &writer, &out).code == heif_error_Ok) save("heif", name, out);
    heif_image_handle_release(handle);
  }
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
}

void heif_seeds() {
  // Brackets both encodings, so heif_deinit must come after the last use of a libheif object; heif
  // releases its own before it returns.
  heif_init(nullptr);
  heif(heif_compression_HEVC, false, "plain.heic");
  heif(heif_compression_AV1, true, "alpha.avif");
  heif_deinit();
}

// ---- SVG and the JSON records --------------------------------------------------

void text_seeds() {
  save_text("svg", "shapes.svg",
            "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30' viewBox='0 0 40 30'>"
            "<rect x='2' y='2' width='20' height='10' fill='red' opacity='0.5'/>"
            "<circle cx='30' cy='20' r='8' fill='url(#g)'/><defs><linearGradient id='g'>"
            "<stop offset='0' stop-color='blue'/><stop offset='1' stop-color='white'/></linearGradient></defs>"
            "<text x='4' y='28' font-family='serif' font-size='6'>Hola</text></svg>");
  // Without a height and with a relative width, the viewBox of 10 by 5 holds the only absolute
  // measures.
  save_text("svg", "percent.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='50%' viewBox='0 0 10 5'>"
                                  "<path d='M0 0 L10 5 Z' stroke='black'/></svg>");

  // Mixes number forms as ffprobe does: sample_rate is a string, channels a plain number. The
  // second stream is a cover picture, marked by attached_pic.
  save_text("probe_record", "audio.json",
            R"({"streams":[{"index":0,"codec_name":"flac","codec_type":"audio","sample_rate":"44100","channels":2,)"
            R"("channel_layout":"stereo","bit_rate":"900000","disposition":{"attached_pic":0},"tags":{"TITLE":"x"}},)"
            R"({"index":1,"codec_name":"mjpeg","codec_type":"video","disposition":{"attached_pic":1}}],)"
            R"("format":{"format_name":"flac","duration":"12.5","bit_rate":"905000","tags":{"ARTIST":"y"}}})");
  save_text("probe_record", "empty.json", R"({"streams":[],"format":{}})");

  save_text("command_record", "start.json",
            R"({"request":{"jobs":[{"item":{"id":"a","path":"/tmp/a.png","name":"a.png","ext":"png","kind":"image",)"
            R"("isVideo":false,"sizeBytes":12},"targetFormat":"jpeg","preset":"balanced"}],"outputDir":"/tmp/o",)"
            R"("conflictPolicy":"rename","threadProfile":"turbo"}})");
  save_text("command_record", "scan.json", R"({"paths":["/tmp/a","/tmp/b c"]})");
  // Here a job is a bare array of values, unlike the objects with named fields in start.json.
  save_text("command_record", "conflicts.json",
            R"({"jobs":[["a","/x.mp3","x.mp3","mp3","audio",false,3]],"outputDir":"/o","conflictPolicy":"skip"})");
}

}  // namespace

// Takes exactly one argument and returns 2 otherwise. The seed makers share nothing but root and
// write to different names, so their order is free.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <folder>\n");
    return 2;
  }
  root = argv[1];
  bmp_seeds();
  tga_seeds();
  gif_seeds();
  png_seeds();
  jpeg_seeds();
  tiff_seeds();
  webp_seeds();
  heif_seeds();
  text_seeds();
  return 0;
}
