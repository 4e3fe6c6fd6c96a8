// Build-time generator: draws the program's icon at the given sizes.
//
//   draw_icon <output-folder> <size>...   writes <size>x<size>.png each

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// The page's palette: paper, ink and the accent.
void set_paper(cairo_t* cr) { cairo_set_source_rgb(cr, 0xed / 255.0, 0xe8 / 255.0, 0xdc / 255.0); }
void set_ink(cairo_t* cr) { cairo_set_source_rgb(cr, 0x11 / 255.0, 0x11 / 255.0, 0x13 / 255.0); }
void set_accent(cairo_t* cr) { cairo_set_source_rgb(cr, 0x0e / 255.0, 0x5a / 255.0, 0x4b / 255.0); }

void rounded_rectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Drawn on a unit square: a sheet of paper holding an outlined source page
// and, overlapping it, the converted page filled with the accent colour.
void draw(cairo_t* cr, int size) {
  cairo_scale(cr, size, size);
  const double line = std::max(1.2 / size, 0.04);
  cairo_set_line_width(cr, line);

  rounded_rectangle(cr, 0.04, 0.04, 0.92, 0.92, 0.14);
  set_paper(cr);
  cairo_fill_preserve(cr);
  set_ink(cr);
  cairo_stroke(cr);

  rounded_rectangle(cr, 0.20, 0.18, 0.34, 0.44, 0.03);
  set_ink(cr);
  cairo_stroke(cr);

  // A paper-coloured margin keeps the two pages apart where they overlap.
  rounded_rectangle(cr, 0.46 - line, 0.38 - line, 0.34 + 2 * line, 0.44 + 2 * line, 0.03 + line);
  set_paper(cr);
  cairo_fill(cr);
  rounded_rectangle(cr, 0.46, 0.38, 0.34, 0.44, 0.03);
  set_accent(cr);
  cairo_fill(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: draw_icon <output-folder> <size>...\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size < 8 || size > 1024) {
      std::cerr << "draw_icon: bad size " << argv[i] << "\n";
      return 2;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    draw(cr, size);
    cairo_destroy(cr);
    const auto file = folder / (std::to_string(size) + "x" + std::to_string(size) + ".png");
    const auto status = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::cerr << "draw_icon: cannot write " << file << ": " << cairo_status_to_string(status) << "\n";
      return 1;
    }
  }
  return 0;
}
