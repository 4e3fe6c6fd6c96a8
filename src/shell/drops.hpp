#pragma once
// Files dragged onto the web view, taken over from WebKit (which would
// otherwise open a dropped file as a page) and told to the page as enter,
// over, drop and leave events.

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarind::shell {

enum class DropKind { Enter, Over, Drop, Leave };

struct DropPosition {
  int x = 0;
  int y = 0;
};

struct DropEvent {
  DropKind kind = DropKind::Leave;
  std::vector<std::string> paths;  // enter and drop: full paths
  std::optional<DropPosition> position;  // all but leave; logical pixels in the view
};

// {"type":"drop","paths":[...],"position":{"x":..,"y":..}}; a path that is
// not valid UTF-8 cannot be written and fails the event.
std::expected<std::string, std::string> drop_event_json(const DropEvent& event);

// The local file paths of a text/uri-list; other addresses and comments are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Takes over the drag-and-drop signals of `view` for file drags; `deliver`
// runs on the main thread. Only copy or link is ever accepted, so that a
// dragging file manager never deletes what it dragged.
void attach_file_drops(GtkWidget* view, std::function<void(const DropEvent&)> deliver);

}  // namespace velmarind::shell
