#pragma once
// The one owner of the state the whole process shares: start-up creates it
// once and hands to each command the parts it names. Plain values only, so
// the command table and its tests need no window.

#include <algorithm>
#include <atomic>
#include <memory>

#include "app/remembered_folder.hpp"
#include "commands/conversion_log.hpp"
#include "commands/convert.hpp"
#include "commands/opener.hpp"
#include "commands/scan.hpp"
#include "engine/engine_state.hpp"
#include "engine/output_names.hpp"
#include "platform/system_info.hpp"

namespace velmarind::app {

// Stops a run from starting further jobs. Written by cancel_conversion and
// read by the run's workers, always with atomic loads and stores.
using CancelFlag = std::atomic<bool>;

struct SharedState {
  // Shared handles, so that a run's task keeps the very flags and folder
  // that the immediate commands see, however long the task outlives its call.
  std::shared_ptr<commands::RunCancels> run_cancels = std::make_shared<commands::RunCancels>();
  // The flag of the start being handed to its task: the command table gives
  // each start its own from run_cancels as its call arrives.
  std::shared_ptr<CancelFlag> cancel_flag = std::make_shared<CancelFlag>(false);
  // The output folder of the latest run that passed its folder check.
  std::shared_ptr<RememberedFolder> last_output_directory = std::make_shared<RememberedFolder>();
  // The folder the open dialog showed when last accepted; main thread only.
  std::shared_ptr<RememberedFolder> dialog_folder = std::make_shared<RememberedFolder>();
  // The running run's output names, emptied when a run starts.
  std::shared_ptr<engine::ClaimedOutputPaths> claimed_output_paths =
      std::make_shared<engine::ClaimedOutputPaths>();
  // The latest run as a page that comes back to it needs it.
  std::shared_ptr<commands::RunWatch> run_watch = std::make_shared<commands::RunWatch>();
  // Held by the run in progress, if any.
  std::shared_ptr<commands::RunSlot> run_slot = std::make_shared<commands::RunSlot>();
  // Partial files, memory budget and helper programs of every job.
  std::shared_ptr<engine::EngineState> engine = std::make_shared<engine::EngineState>();
  // Serialises the log's lines across runs; the exit takes it for good.
  std::shared_ptr<commands::ConversionLogLock> conversion_log = std::make_shared<commands::ConversionLogLock>();
  // Where every scan lists its folders and classifies its files: one worker
  // per logical processor, started on first use.
  std::shared_ptr<commands::WorkerPool> classification_pool = commands::WorkerPool::started_on_first_use(
      std::max<std::size_t>(1, platform::logical_processor_count()));
  // The system's opener; installed by start-up before any call arrives.
  std::shared_ptr<commands::Opener> opener;
};

}  // namespace velmarind::app
