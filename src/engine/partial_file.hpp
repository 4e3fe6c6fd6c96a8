#pragma once
// The partial file a job writes its output through.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace velmarind::engine {

// ".{stem}.partial.{ext}" beside the output. It owns its cleanup: once its
// path is known, the file is removed when the job lets go of it, unless the
// final move took it to its output name, so that no path through a job (a
// refusal, a failure, a fault unwinding) leaves a half-written file behind.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path output_path) : output_path_(std::move(output_path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Makes the file anew (platform::create_fresh_file) and keeps it open for
  // writing. Refused once the program is closing.
  std::expected<void, platform::SystemError> create();
  const platform::File& file() const { return file_; }
  // Closes the file; a delayed write error is reported here.
  std::expected<void, platform::SystemError> finish_writing() { return file_.close(); }
  // The final move took the file to its output name.
  void moved() { moved_ = true; }

  const std::filesystem::path& path();
  bool known() const { return path_.has_value(); }
  const std::filesystem::path& output_path() const { return output_path_; }

 private:
  std::filesystem::path output_path_;
  std::optional<std::filesystem::path> path_;
  platform::File file_;
  bool moved_ = false;
};

// For the program's exit: removes every partial file that a job is still
// writing, and refuses new ones from then on.
void abandon_partial_files();

// What a branch left in the partial file.
struct WrittenOutput {
  std::vector<std::string> notes;
  bool reencoded = false;
  std::uint64_t source_size = 0;  // what the bytes saved are measured against
};

}  // namespace velmarind::engine
