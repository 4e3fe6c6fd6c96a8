#pragma once
// The partial file a job writes its output through.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
  // `next_output` gives the output name to take instead when another program
  // is writing this one's partial file at this moment.
  explicit PartialFile(std::filesystem::path output_path,
                       std::function<std::filesystem::path()> next_output = nullptr)
      : output_path_(std::move(output_path)), next_output_(std::move(next_output)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Makes the file anew (platform::create_fresh_file) and keeps it open,
  // and locked, for writing. Refused once the program is closing.
  std::expected<void, platform::SystemError> create();
  const platform::File& file() const { return file_; }
  // The final move to `target`, replacing what is there only when told;
  // the file stays locked until it has its name, and is moved only while
  // its name still holds this very file. AlreadyExists: `target` is taken.
  std::expected<void, platform::SystemError> move_to(const std::filesystem::path& target, bool replace);

  const std::filesystem::path& path();
  bool known() const { return path_.has_value(); }
  const std::filesystem::path& output_path() const { return output_path_; }

 private:
  std::filesystem::path output_path_;
  std::function<std::filesystem::path()> next_output_;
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
