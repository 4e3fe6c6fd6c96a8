/*
 * Encodes interleaved RGB rows to a JPEG in memory through libjpeg, with the caller's marker
 * segments and ICC profile placed ahead of the picture data. A fatal libjpeg error does not
 * return: the handler jumps back to the setjmp in make_rgb_jpeg. Wrong input sizes and libjpeg
 * errors alike become a gtest failure and an empty vector.
 */
#include "support/jpeg_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>

namespace velmarind::testing {

namespace {

// manager has to stay the first member: the handler gets only a jpeg_error_mgr pointer and casts
// it back to the whole struct to reach jump.
struct FixtureErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

void on_fixture_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<FixtureErrors*>(cinfo->err)->jump, 1); }

}  // namespace

std::vector<std::uint8_t> make_rgb_jpeg(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                                        int quality, std::span<const JpegSegment> segments, bool progressive,
                                        std::span<const std::uint8_t> icc_profile) {
  if (rgb.size() != std::size_t{width} * height * 3) {
    ADD_FAILURE() << "make_rgb_jpeg: " << rgb.size() << " bytes for " << width << " x " << height;
    return {};
  }
  jpeg_compress_struct cinfo{};
  FixtureErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = on_fixture_error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);  // the output buffer may have moved: left to leak
    ADD_FAILURE() << "libjpeg could not write the fixture";
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
  for (const JpegSegment& segment : segments) {
    jpeg_write_marker(&cinfo, segment.marker, segment.contents.data(), static_cast<unsigned>(segment.contents.size()));
  }
  if (!icc_profile.empty()) {
    jpeg_write_icc_profile(&cinfo, icc_profile.data(), static_cast<unsigned>(icc_profile.size()));
  }
  while (cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t{cinfo.next_scanline} * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buffer and size are final only after jpeg_finish_compress; libjpeg obtained the memory with
  // malloc, hence std::free.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace velmarind::testing
