/*
 * Pins the table of output formats: its rows and their order, the lookups by name, and the
 * agreement between a row's limits and its notes. The first and last tests walk the whole table,
 * while the middle one goes through the three find functions.
 */
#include "engine/target_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarind::engine {
namespace {

TEST(TargetFormats, TheSevenAudioAndFourImageTargetsInTheirOrder) {
  std::vector<std::string> images;
  std::vector<std::string> sounds;
  for (const TargetFormat& format : target_formats()) {
    // One of the two optionals must be set and the other empty. The last test relies on this too,
    // as it reads a row without an image as audio.
    EXPECT_NE(format.image.has_value(), format.audio.has_value()) << format.name;
    (format.image ? images : sounds).emplace_back(format.name);
  }
  EXPECT_EQ(images, (std::vector<std::string>{"png", "webp", "jpeg", "tiff"}));
  EXPECT_EQ(sounds, (std::vector<std::string>{"webm", "mp3", "wav", "flac", "aac", "m4a", "ogg"}));
}

TEST(TargetFormats, NamesAreComparedByteForByte) {
  ASSERT_NE(find_target_format("jpeg"), nullptr);
  EXPECT_EQ(find_target_format("jpeg")->extension, "jpg");
  EXPECT_NE(find_image_target("tiff"), nullptr);
  EXPECT_NE(find_audio_target("m4a"), nullptr);
  // "jpg" is the extension of the jpeg row, yet it finds nothing because lookup goes by name.
  for (std::string_view name : {"JPEG", "jpg", "tif", "png ", "", "opus"}) {
    EXPECT_EQ(find_target_format(name), nullptr) << name;
  }
  EXPECT_EQ(find_image_target("mp3"), nullptr);
  EXPECT_EQ(find_audio_target("png"), nullptr);
}

// A row that gives up something must say so: every loss has its note.
TEST(TargetFormats, EveryLimitOfARowComesWithItsNote) {
  for (const TargetFormat& format : target_formats()) {
    SCOPED_TRACE(std::string(format.name));
    EXPECT_FALSE(format.label.empty());
    if (format.image) {
      // The note must be empty exactly when the format keeps the property.
      EXPECT_EQ(format.image->holds_alpha, format.image->flattened_note.empty());
      EXPECT_EQ(format.image->holds_16_bit, format.image->narrowed_note.empty());
    } else {
      EXPECT_EQ(format.extension, format.name);
      EXPECT_EQ(format.audio->max_channels.has_value(), !format.audio->mixed_down_note.empty());
      EXPECT_EQ(format.audio->channel_layouts.empty(), format.audio->layout_note.empty());
      EXPECT_FALSE(format.audio->own_codecs[0].empty());
    }
  }
}

}  // namespace
}  // namespace velmarind::engine
