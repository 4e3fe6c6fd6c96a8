/*
 * Decodes the first frame of a GIF held in memory into an RGBA canvas, using giflib. The reader
 * walks the records up to the first image descriptor, remembering the transparent index on the
 * way, then checks the frame, sizes the canvas and paints the rows in their stored order. giflib
 * pulls its bytes through a callback over a cursor on the input, which must outlive the handle.
 * Any error, even in the last row, gives up the whole picture.
 */
#include "engine/raster/gif_reader.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmarind::engine::raster {

namespace {

struct Input {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

// Near the end it hands over what is left, so a request for 255 bytes with 10 remaining returns
// 10, and giflib treats the short count as a read error. The position never passes the size, so
// the subtraction cannot wrap.
int on_read(GifFileType* gif, GifByteType* out, int length) {
  auto* input = static_cast<Input*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                               input->bytes.size() - input->position);
  std::memcpy(out, input->bytes.data() + input->position, n);
  input->position += n;
  return static_cast<int>(n);
}

ImageError error_of(int code) {
  const char* text = GifErrorString(code);
  const ImageErrorCategory category = code == D_GIF_ERR_NOT_ENOUGH_MEM || code == D_GIF_ERR_DATA_TOO_BIG
                                          ? ImageErrorCategory::Limits
                                          : ImageErrorCategory::Decoding;
  // giflib has no text for codes it does not know and returns null for them.
  return {category, text == nullptr ? "GIF: unknown error" : text};
}

// Closes giflib's state on every return path. Copying is disabled because two owners would close
// it twice; a failed open leaves null, which is skipped.
class GifHandle {
 public:
  explicit GifHandle(GifFileType* gif) : gif_(gif) {}
  GifHandle(const GifHandle&) = delete;
  GifHandle& operator=(const GifHandle&) = delete;
  ~GifHandle() {
    int ignored = 0;
    if (gif_ != nullptr) DGifCloseFile(gif_, &ignored);
  }
  GifFileType* get() const { return gif_; }

 private:
  GifFileType* gif_;
};

// The transparent colour index of a Graphics Control Extension, or -1.
int transparent_index(GifByteType* extension) {
  GraphicsControlBlock block{};
  // The first byte of an extension block is its length and the data follows, hence the two
  // arguments. A control block without transparency also yields -1.
  if (extension == nullptr || DGifExtensionToGCB(extension[0], extension + 1, &block) != GIF_OK) return -1;
  return block.TransparentColor;
}

// Stored row order of an interlaced frame: four passes.
std::vector<int> row_order(int height, bool interlaced) {
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(height));
  if (!interlaced) {
    for (int y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  constexpr int starts[] = {0, 4, 2, 1};
  constexpr int steps[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = starts[pass]; y < height; y += steps[pass]) order.push_back(y);
  }
  return order;
}

}  // namespace

std::expected<DecodedPixels, ImageError> read_gif(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                  MemoryAdmission* admission) {
  Input input{bytes};
  int open_error = 0;
  GifHandle handle(DGifOpen(&input, on_read, &open_error));
  GifFileType* gif = handle.get();
  if (gif == nullptr) return std::unexpected(error_of(open_error));

  int transparent = -1;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) != GIF_OK) return std::unexpected(error_of(gif->Error));
    if (record == TERMINATE_RECORD_TYPE) {
      return std::unexpected(ImageError{ImageErrorCategory::Decoding, "GIF: no frame"});
    }
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK) return std::unexpected(error_of(gif->Error));
      // A later control extension replaces an earlier one, so the last before the frame decides.
      if (code == GRAPHICS_EXT_FUNC_CODE) transparent = transparent_index(block);
      // The remaining sub-blocks must be drained until giflib gives null, or the next record would
      // be read from the middle of this extension.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return std::unexpected(error_of(gif->Error));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) != GIF_OK) return std::unexpected(error_of(gif->Error));
    break;
  }

  const GifImageDesc& frame = gif->Image;
  if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) {
    return std::unexpected(ImageError{ImageErrorCategory::Decoding, "GIF: bad frame size"});
  }
  // The frame's own colours take precedence over the global ones.
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr || colours->Colors == nullptr) return std::unexpected(error_of(D_GIF_ERR_NO_COLOR_MAP));

  // The canvas is the logical screen, grown to hold a frame that reaches past it.
  const auto width = static_cast<std::uint32_t>(std::max<long>(gif->SWidth, long{frame.Left} + frame.Width));
  const auto height = static_cast<std::uint32_t>(std::max<long>(gif->SHeight, long{frame.Top} + frame.Height));
  const auto size = checked_buffer_size(width, height, 4, 1, max_alloc, admission);
  if (!size) return std::unexpected(size.error());
  // Zeros mean transparent black, which is what remains outside the frame and wherever a pixel is
  // skipped below.
  std::vector<std::uint8_t> canvas(*size, 0);
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));

  for (const int y : row_order(frame.Height, frame.Interlace)) {
    if (DGifGetLine(gif, line.data(), frame.Width) != GIF_OK) return std::unexpected(error_of(gif->Error));
    // For a canvas 110 wide and a frame at left 90, top 5, row 2 starts at (7 * 110 + 90) * 4 =
    // byte 3440.
    std::uint8_t* out = canvas.data() + (static_cast<std::size_t>(frame.Top + y) * width + frame.Left) * 4;
    for (const GifPixelType index : line) {
      // An index beyond the colour table is left transparent instead of reading past the table.
      // With transparent at -1 the first test always passes, as indices are unsigned.
      if (index != transparent && index < colours->ColorCount) {
        const GifColorType& c = colours->Colors[index];
        out[0] = c.Red;
        out[1] = c.Green;
        out[2] = c.Blue;
        out[3] = 255;
      }
      out += 4;
    }
  }

  DecodedPixels picture;
  picture.width = width;
  picture.height = height;
  picture.layout = DecodedLayout::Rgba8;
  picture.samples = std::move(canvas);
  return picture;
}

}  // namespace velmarind::engine::raster
