#pragma once
// The partial file a job writes its output through.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmarind::engine {

// A branch asks for the path only when it is about to write; from then on
// the job frame removes the file if the job fails before its final move.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path output_path) : output_path_(std::move(output_path)) {}

  const std::filesystem::path& path();
  bool known() const { return path_.has_value(); }
  const std::filesystem::path& output_path() const { return output_path_; }

 private:
  std::filesystem::path output_path_;
  std::optional<std::filesystem::path> path_;
};

// What a branch left in the partial file.
struct WrittenOutput {
  std::vector<std::string> notes;
  bool reencoded = false;
  std::uint64_t source_size = 0;  // what the bytes saved are measured against
};

}  // namespace velmarind::engine
