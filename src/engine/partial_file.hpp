#pragma once
// The partial file a job writes its output through.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace velmarind::engine {

// The partial files of every job of the process, so that the exit can take
// away what the jobs it interrupts leave. Start-up makes one and hands it
// to every job.
class PartialFiles {
 public:
  PartialFiles() = default;
  PartialFiles(const PartialFiles&) = delete;
  PartialFiles& operator=(const PartialFiles&) = delete;

  // For the program's exit: removes every partial file that a job is still
  // writing, and refuses new ones from then on.
  void abandon_all();

 private:
  friend class PartialFile;
  std::mutex lock_;
  std::multiset<std::filesystem::path> paths_;
  bool closing_ = false;

  void forget(const std::filesystem::path& path);
};

// ".{stem}.partial.{ext}" beside the output. It owns its cleanup: once its
// path is known, the file is removed when the job lets go of it, unless the
// final move took it to its output name, so that no path through a job (a
// refusal, a failure, a fault unwinding) leaves a half-written file behind.
class PartialFile {
 public:
  // `next_output` gives the output name to take instead when another program
  // is writing this one's partial file at this moment.
  PartialFile(PartialFiles& registry, std::filesystem::path output_path,
              std::function<std::filesystem::path()> next_output = nullptr)
      : registry_(registry), output_path_(std::move(output_path)), next_output_(std::move(next_output)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Makes the file anew (platform::create_fresh_file) and keeps it open,
  // and locked, for writing. Refused once the registry was abandoned.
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
  PartialFiles& registry_;
  std::filesystem::path output_path_;
  std::function<std::filesystem::path()> next_output_;
  std::optional<std::filesystem::path> path_;
  platform::File file_;
  bool moved_ = false;
};

// What a branch left in the partial file.
struct WrittenOutput {
  std::vector<std::string> notes;
  bool reencoded = false;
  std::uint64_t source_size = 0;  // what the bytes saved are measured against
};

}  // namespace velmarind::engine
