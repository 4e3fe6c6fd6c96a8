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
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace velmarind::engine {

// What a partial file carries while it is written (platform::File marks):
// the one proof that a file at a partial name is this program's own, left
// by a job that never finished, and so may be cleared.
inline constexpr std::string_view PARTIAL_FILE_MARK = "velmarind.partial";

class PartialFile;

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
  std::set<const PartialFile*> files_;
  bool closing_ = false;
};

// ".{stem}.partial.{ext}" beside the output. Everything it does goes through
// the output folder's open descriptor, so a folder moved meanwhile is never
// written into by its old path. It owns its cleanup: once made, the file is
// removed when the job lets go of it, unless the final move took it to its
// output name, so that no path through a job (a refusal, a failure, a fault
// unwinding) leaves a half-written file behind.
class PartialFile {
 public:
  // `next_output` gives the output name to take instead when the partial
  // name is taken by anything but one of this program's own unfinished
  // partial files.
  PartialFile(PartialFiles& registry, std::filesystem::path output_path,
              std::function<std::filesystem::path()> next_output = nullptr)
      : registry_(registry), output_path_(std::move(output_path)), next_output_(std::move(next_output)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Makes the file anew (platform::Folder::create_fresh_file, marked) and
  // keeps it open, and locked, for reading and writing. Refused once the
  // registry was abandoned.
  std::expected<void, platform::SystemError> create();
  const platform::File& file() const { return file_; }
  // The final move to `target`, in the same folder. First the file is
  // finished, each step checked: unmarked, flushed to the disk and closed.
  // Then, while the output folder is still at its path and the partial name
  // still holds this very file, it is moved, replacing what is at `target`
  // only when told. AlreadyExists: `target` is taken.
  std::expected<void, platform::SystemError> move_to(const std::filesystem::path& target, bool replace);
  // A name in the output folder reached through its open descriptor.
  std::filesystem::path in_folder(const std::filesystem::path& name) const;

  // The partial file's name beside the current output name.
  std::filesystem::path path() const;
  const std::filesystem::path& output_path() const { return output_path_; }

 private:
  friend class PartialFiles;

  PartialFiles& registry_;
  std::filesystem::path output_path_;
  std::function<std::filesystem::path()> next_output_;
  platform::Folder folder_;
  std::string name_;                            // in the folder, once made
  std::optional<platform::FileMetadata> made_;  // which file that is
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
