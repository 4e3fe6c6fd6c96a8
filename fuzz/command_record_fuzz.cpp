// Any bytes as the JSON arguments of the page's commands: every reader of
// a command's record refuses or reads them, never faults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/records.hpp"
#include "platform/json_value.hpp"

using namespace velmarind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = platform::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!arguments) return 0;
  (void)commands::read_scan_paths_arguments(*arguments);
  (void)commands::read_check_conflicts_arguments(*arguments);
  (void)commands::read_start_conversion_request(*arguments);
  return 0;
}
