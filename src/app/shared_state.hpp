#pragma once
// The process-wide state that start-up creates once and hands to the
// commands that name it. Plain values only, so the command table and its
// tests need no window.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "commands/convert.hpp"
#include "commands/opener.hpp"
#include "engine/output_names.hpp"

namespace velmarind::app {

// Stops a run from starting further jobs. Written by cancel_conversion and
// read by the run's workers, always with atomic loads and stores.
using CancelFlag = std::atomic<bool>;

// The output folder of the latest run that passed its folder check; empty
// until then. `path` is read and written only while `lock` is held.
struct LastOutputDirectory {
  std::mutex lock;
  std::optional<std::filesystem::path> path;
};

struct SharedState {
  // Shared handles, so that a run's task keeps the very flag and folder that
  // the immediate commands see, however long the task outlives its call.
  std::shared_ptr<CancelFlag> cancel_flag = std::make_shared<CancelFlag>(false);
  std::shared_ptr<LastOutputDirectory> last_output_directory =
      std::make_shared<LastOutputDirectory>();
  // The running run's output names, emptied when a run starts.
  std::shared_ptr<engine::ClaimedOutputPaths> claimed_output_paths =
      std::make_shared<engine::ClaimedOutputPaths>();
  // Held by the run in progress, if any.
  std::shared_ptr<commands::RunSlot> run_slot = std::make_shared<commands::RunSlot>();
  // The system's opener; installed by start-up before any call arrives.
  std::shared_ptr<commands::Opener> opener;
};

}  // namespace velmarind::app
