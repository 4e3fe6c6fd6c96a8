/*
 * Keeps what the commands send and open in vectors behind a mutex and returns copies of them, so a
 * test can look while other threads are still at work.
 */
#include "support/command_doubles.hpp"

namespace velmarind::testing {

std::expected<void, std::string> RecordingChannel::send(std::string json_text) {
  std::lock_guard guard(lock_);
  messages_.push_back(std::move(json_text));
  return {};
}

std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard guard(lock_);
  return messages_;
}

std::vector<nlohmann::json> RecordingChannel::events() const {
  std::vector<nlohmann::json> parsed;
  // messages() has released the lock by the time parsing starts, so no sender waits on it; text
  // that is not JSON makes parse throw.
  for (const auto& message : messages()) parsed.push_back(nlohmann::json::parse(message));
  return parsed;
}

std::vector<std::string> RecordingChannel::names() const {
  std::vector<std::string> names;
  for (const auto& event : events()) names.push_back(event.at("event").get<std::string>());
  return names;
}

std::expected<void, std::string> RecordingOpener::open_path(const std::filesystem::path& path) {
  std::lock_guard guard(lock_);
  // A refused path is not recorded. Giving fail_with an empty text lets later opens succeed again.
  if (!error_.empty()) return std::unexpected(error_);
  opened_.push_back(path);
  return {};
}

std::vector<std::filesystem::path> RecordingOpener::opened() const {
  std::lock_guard guard(lock_);
  return opened_;
}

void RecordingOpener::fail_with(std::string error) {
  std::lock_guard guard(lock_);
  error_ = std::move(error);
}

}  // namespace velmarind::testing
