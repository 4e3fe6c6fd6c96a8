#pragma once
// Doubles at the seams the commands cannot reach for real in a test: the
// page's channel and the system's opener.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/channel.hpp"
#include "commands/opener.hpp"

namespace velmarind::testing {

// Keeps every message in the order sent; sends may come from any thread.
class RecordingChannel : public commands::Channel {
 public:
  std::expected<void, std::string> send(std::string json_text) override;
  std::vector<std::string> messages() const;
  std::vector<nlohmann::json> events() const;  // each message parsed
  // The `event` names in order.
  std::vector<std::string> names() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> messages_;
};

// Records the paths it is asked to open; answers with `error` when set.
class RecordingOpener : public commands::Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> opened() const;
  void fail_with(std::string error);

 private:
  mutable std::mutex lock_;
  std::vector<std::filesystem::path> opened_;
  std::string error_;
};

}  // namespace velmarind::testing
