#pragma once
// What every job of the process shares: the partial files being written,
// the memory budget of decoded pictures and the helper programs running.
// Start-up makes one and hands it to every run; a job run on its own (a
// test, a tool) makes its own.

#include "engine/helper_arguments.hpp"
#include "engine/memory_budget.hpp"
#include "engine/partial_file.hpp"
#include "engine/tools.hpp"
#include "platform/process.hpp"

namespace velmarind::engine {

struct EngineState {
  PartialFiles partial_files;
  MemoryBudget memory;
  platform::ChildProcesses helpers;
  DemuxerWhitelists whitelists;

  // Where the jobs find their helpers, each run of them listed in `helpers`.
  ToolSearch tools() { return ToolSearch::system(&helpers, &whitelists); }

  // For the program's exit: every helper is killed and every half-written
  // file removed, and no new one is started from then on.
  void end_all_work() {
    helpers.end_all();
    partial_files.abandon_all();
  }
};

}  // namespace velmarind::engine
