#pragma once
// The two sources that are not stored pixels: SVG documents, drawn at a size
// chosen from their own (svg_rasteriser.hpp), and camera RAW files, developed
// or replaced by their largest embedded JPEG preview (raw_developer.hpp).

#include "engine/raster/raw_developer.hpp"
#include "engine/raster/svg_rasteriser.hpp"
