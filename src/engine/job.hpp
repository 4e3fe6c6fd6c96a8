#pragma once
// The records that describe one job, as the engine receives them.

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmarind::engine {

struct TargetFormat;

enum class MediaKind : std::uint8_t { Image = 0, Audio = 1 };
enum class Preset : std::uint8_t { Lossless = 0, Balanced = 1, Compact = 2 };
// What to do when the plain output name is taken: use a numbered name, replace the file there, or
// drop the job.
enum class ConflictPolicy : std::uint8_t { Rename = 0, Overwrite = 1, Skip = 2 };

struct MediaItem {
  std::string id;
  std::filesystem::path path;
  std::string name;
  std::string ext;
  MediaKind kind = MediaKind::Image;
  bool isVideo = false;
  std::uint64_t sizeBytes = 0;

  friend bool operator==(const MediaItem&, const MediaItem&) = default;
};

struct JobSpec {
  MediaItem item;
  // The target's row, found once when the job is read; never null in a
  // job that a reader made. Its name is the record's text.
  const TargetFormat* targetFormat = nullptr;
  Preset preset = Preset::Lossless;

  friend bool operator==(const JobSpec&, const JobSpec&) = default;
};

}  // namespace velmarind::engine
