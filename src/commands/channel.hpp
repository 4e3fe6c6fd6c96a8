#pragma once
// A message channel to the page: each send is one JSON text, delivered to the
// page in the order of the sends; sends may come from any thread.

#include <expected>
#include <string>

namespace velmarind::commands {

class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::expected<void, std::string> send(std::string json_text) = 0;
};

}  // namespace velmarind::commands
