#pragma once
// A folder the process remembers between calls (the latest run's output
// folder, the folder the open dialog showed last).

#include <filesystem>
#include <mutex>
#include <optional>

namespace velmarind::app {

class RememberedFolder {
 public:
  void remember(std::filesystem::path folder) {
    std::lock_guard guard(lock_);
    path_ = std::move(folder);
  }
  std::optional<std::filesystem::path> get() const {
    std::lock_guard guard(lock_);
    return path_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace velmarind::app
