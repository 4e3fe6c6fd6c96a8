/*
 * Writes an image as a single-directory TIFF by driving libtiff through callbacks that land in the
 * caller's file. The encoder picks the EXIF texts, works out the strip size, sets the tags,
 * compresses the rows strip by strip, writes the directory and closes libtiff. Two objects on its
 * stack, one for the output position and one for error text, collect what goes wrong inside the
 * callbacks, and both are read to build the returned error. The order matters: tags come before
 * strips, closing comes before the last error check, and the profile's type is patched last, in
 * the finished file.
 */
#include "engine/raster/encode_tiff.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <tiffio.h>

#include "engine/raster/exif.hpp"
#include "platform/memory.hpp"

namespace velmarind::engine::raster {

namespace {

constexpr std::size_t MESSAGE_SIZE = 512;
// Uncompressed bytes a strip should reach; the row count is rounded up, so a full strip holds at
// least this much.
constexpr std::uint64_t STRIP_TARGET_BYTES = 1'000'000;
constexpr int DEFLATE_LEVEL = 6;
constexpr std::uint16_t ICC_PROFILE_TAG = 34675;

std::unexpected<ConversionError> tiff_failure(std::string_view text) {
  return std::unexpected(ConversionError::failed(fmt::format("TIFF: {}", text)));
}

// The file libtiff writes into, with its own read/write position. The
// callbacks are called from inside libtiff, so nothing may unwind out of
// them: failures are reported the way libtiff expects, and a failed write's
// system error is kept for the job.
struct OutputFile {
  const platform::File* file;
  std::uint64_t position = 0;
  // Farthest end of any write, not the current position: going back to rewrite earlier bytes
  // leaves it alone. It starts at 0, so it equals the file's length only when the output began
  // empty.
  std::uint64_t size = 0;
  std::optional<platform::SystemError> failed;
};

OutputFile& file_of(thandle_t handle) { return *static_cast<OutputFile*>(handle); }

// A short count is passed on as it is, and the position moves only by the bytes really read.
tmsize_t read_proc(thandle_t handle, void* data, tmsize_t size) {
  OutputFile& file = file_of(handle);
  if (size < 0) return -1;
  auto read = file.file->read_up_to_at(file.position, std::span(static_cast<std::uint8_t*>(data),
                                                                static_cast<std::size_t>(size)));
  if (!read) return -1;
  file.position += *read;
  return static_cast<tmsize_t>(*read);
}

tmsize_t write_proc(thandle_t handle, void* data, tmsize_t size) {
  OutputFile& file = file_of(handle);
  if (size < 0) return -1;
  try {
    auto written = file.file->write_all_at(
        file.position, std::span(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
    if (!written) {
      // Only the first system error is kept, so a later write failing in its wake cannot hide the
      // cause.
      if (!file.failed) file.failed = written.error();
      return -1;
    }
  } catch (...) {
    // An exception leaves no system error behind, so the job then reports libtiff's own message
    // instead.
    return -1;
  }
  file.position += static_cast<std::uint64_t>(size);
  file.size = std::max(file.size, file.position);
  return size;
}

// Moves only the stored position; the file itself is not touched. SEEK_SET keeps the base at 0.
// The offset is unsigned, so a step back arrives wrapped and the addition wraps again: from
// position 100, an offset of -20 gives 80.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  OutputFile& file = file_of(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = file.position;
  if (whence == SEEK_END) base = file.size;
  file.position = base + offset;
  return file.position;
}

// The file belongs to the caller and stays open, which the profile patch relies on after libtiff
// has closed.
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return file_of(handle).size; }
// Returning 0 declines memory mapping, so libtiff reads through read_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// libtiff's errors for this one file; the first one names the fault.
struct Messages {
  char first[MESSAGE_SIZE] = {};
};

int on_error(TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
  auto* messages = static_cast<Messages*>(user_data);
  if (messages->first[0] == '\0') {
    int used = 0;
    if (module != nullptr && module[0] != '\0') used = std::snprintf(messages->first, MESSAGE_SIZE, "%s: ", module);
    // snprintf returns the length it wanted, which may exceed the buffer, or a negative value on
    // failure. The clamp to 0..511 leaves at least one byte for the terminating NUL of the second
    // print.
    used = std::clamp(used, 0, static_cast<int>(MESSAGE_SIZE) - 1);
    std::vsnprintf(messages->first + used, MESSAGE_SIZE - static_cast<std::size_t>(used), format, arguments);
  }
  return 1;  // handled: nothing goes to the standard error stream
}

// Warnings are dropped without being recorded; a recorded one would make the final check fail a
// good file.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

bool is_plain_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
}

// libtiff knows the ICC profile tag as UNDEFINED; we write it as BYTE, which
// has the same size, so only the type field of its entry changes, in place.
std::expected<void, platform::SystemError> mark_profile_as_bytes(const platform::File& file) {
  auto u16 = [](const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); };
  std::uint8_t header[8];
  auto read = file.read_up_to_at(0, header);
  if (!read) return std::unexpected(read.error());
  if (*read < sizeof header) return {};
  const std::uint64_t directory = header[4] | (header[5] << 8) | (header[6] << 16) |
                                  (static_cast<std::uint64_t>(header[7]) << 24);
  std::uint8_t count_bytes[2];
  read = file.read_up_to_at(directory, count_bytes);
  if (!read) return std::unexpected(read.error());
  if (*read < sizeof count_bytes) return {};
  std::vector<std::uint8_t> entries(std::size_t{12} * u16(count_bytes));
  read = file.read_up_to_at(directory + 2, entries);
  if (!read) return std::unexpected(read.error());
  // Bounded by the bytes read rather than the count, so a directory cut short is not read past its
  // end.
  for (std::size_t entry = 0; entry + 12 <= *read; entry += 12) {
    if (u16(&entries[entry]) == ICC_PROFILE_TAG && u16(&entries[entry + 2]) == TIFF_UNDEFINED) {
      const std::uint8_t type[2] = {TIFF_BYTE, 0};
      // The type follows the entry's two-byte tag. With the directory at 1000, the third entry has
      // entry = 24 and its type sits at 1000 + 2 + 24 + 2 = 1028.
      return file.write_all_at(directory + 2 + entry + 2, type);
    }
  }
  return {};
}

struct CloseTiff {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct FreeOptions {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

}  // namespace

TiffTexts tiff_texts(const std::optional<std::vector<std::uint8_t>>& exif) {
  TiffTexts texts;
  if (!exif) return texts;
  auto directory = read_exif_ifd0(*exif);
  if (!directory) return texts;
  for (BasicExifPair& pair : keep_basic_exif_entries(std::move(directory->entries))) {
    // These texts later go to libtiff as C strings, where an inner NUL would cut them short.
    if (is_plain_ascii(pair.text)) {
      texts.kept.push_back(std::move(pair));
    } else {
      texts.left_out = true;
    }
  }
  return texts;
}

std::expected<std::uint64_t, ConversionError> encode_tiff(WorkingImage image,
                                                          const std::optional<std::vector<std::uint8_t>>& icc_profile,
                                                          const std::optional<std::vector<std::uint8_t>>& exif,
                                                          const platform::File& out) {
  const std::vector<BasicExifPair> texts = tiff_texts(exif).kept;

  const bool deep = is_16_bit(image.layout);
  const unsigned channels = channel_count(image.layout);
  const unsigned sample_bytes = deep ? 2 : 1;
  // At least 1, because a zero width would otherwise divide by zero on the next line.
  const std::uint64_t row_bytes = std::max<std::uint64_t>(std::uint64_t{image.width} * channels * sample_bytes, 1);
  // Rounded up, so even a row larger than the target gets a strip of its own. For 1000 RGB8 pixels
  // a row is 3000 bytes, and 1,002,999 / 3000 gives 334 rows, or 1,002,000 bytes.
  const auto rows_per_strip = static_cast<std::uint32_t>((STRIP_TARGET_BYTES + row_bytes - 1) / row_bytes);
  const auto* samples = deep ? reinterpret_cast<const std::uint8_t*>(image.samples16().data())
                             : image.samples8().data();
  const std::size_t size = deep ? image.samples16().size() * 2 : image.samples8().size();

  Messages messages;
  std::unique_ptr<TIFFOpenOptions, FreeOptions> options(TIFFOpenOptionsAlloc());
  if (!options) return tiff_failure("cannot allocate the writer's options");
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, nullptr);

  // Declared before the handle, as the messages are: closing libtiff may still write and report
  // errors, so both must outlive it.
  OutputFile file{&out, 0, 0, std::nullopt};
  // "w" creates the file and "l" forces little-endian order on any machine, which
  // mark_profile_as_bytes depends on.
  std::unique_ptr<TIFF, CloseTiff> tif(TIFFClientOpenExt("output", "wl", &file, read_proc, write_proc, seek_proc,
                                                         close_proc, size_proc, map_proc, unmap_proc,
                                                         options.get()));
  // A system error from a write wins over libtiff's text, since that text is only its consequence;
  // the fallback serves when neither was recorded.
  auto failure = [&](std::string_view fallback) -> std::unexpected<ConversionError> {
    if (file.failed) return std::unexpected(ConversionError::io(*file.failed));
    return tiff_failure(messages.first[0] != '\0' ? std::string_view(messages.first) : fallback);
  };
  if (!tif) return failure("cannot start the writer");

  TIFF* t = tif.get();
  // The compression goes before the Deflate level, because libtiff knows that setting only once
  // the codec is chosen. The resolution of 1 by 1 without a unit states square pixels and no
  // physical size.
  const bool tagged =
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height) &&
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
      TIFFSetField(t, TIFFTAG_ZIPQUALITY, DEFLATE_LEVEL) &&
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<unsigned>(sample_bytes * 8)) &&
      TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels) && TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0) &&
      TIFFSetField(t, TIFFTAG_YRESOLUTION, 1.0) && TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
  if (!tagged) return failure("cannot set the image tags");
  // Without it, other readers take the fourth sample for something unnamed.
  const std::uint16_t straight_alpha = EXTRASAMPLE_UNASSALPHA;
  if (channels == 4 && !TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &straight_alpha)) {
    return failure("cannot set the alpha sample");
  }
  // The count is read from variable arguments as 32 bits, so the cast is needed: nothing converts
  // it on the way.
  if (icc_profile &&
      !TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc_profile->size()), icc_profile->data())) {
    return failure("cannot set the colour profile");
  }
  for (const BasicExifPair& pair : texts) {
    if (!TIFFSetField(t, pair.tag, pair.text.c_str())) return failure("cannot set a text tag");
  }

  // A strip is compressed from the rows as they lie, and never read again.
  platform::ReadFront front(samples, size);
  // Rounded up for a shorter last strip: 1000 rows at 334 per strip make 3 strips of 334, 334 and
  // 332 rows.
  const std::uint32_t strips = (image.height + rows_per_strip - 1) / rows_per_strip;
  for (std::uint32_t strip = 0; strip < strips; ++strip) {
    const std::uint32_t first_row = strip * rows_per_strip;
    const std::uint32_t rows = std::min(rows_per_strip, image.height - first_row);
    auto* data = const_cast<std::uint8_t*>(samples + first_row * row_bytes);
    if (TIFFWriteEncodedStrip(t, strip, data, static_cast<tmsize_t>(rows * row_bytes)) < 0) {
      return failure("cannot write a strip");
    }
    // The mark is counted from the start of the samples, not from the strip.
    front.read_up_to((first_row + rows) * row_bytes);
  }
  if (!TIFFWriteDirectory(t)) return failure("cannot write the image directory");
  // Closing can still flush data, and TIFFClose returns nothing, so a failure there shows only in
  // the two records checked next. The empty fallback is never used: one of the records is set
  // whenever that branch is taken.
  tif.reset();
  if (file.failed || messages.first[0] != '\0') return failure("");

  if (icc_profile) {
    if (auto marked = mark_profile_as_bytes(out); !marked) return std::unexpected(ConversionError::io(marked.error()));
  }
  return file.size;
}

}  // namespace velmarind::engine::raster
