/*
 * Follows file drags over the view and reports them as enter, over, drop and leave events. The
 * signal handlers share one DropState: the first motion asks for the file list, its arrival
 * produces the enter, and later motions produce overs. A drop asks for the data again and sets
 * `dropping`, so the next data of that drag produces the drop event. A leave waits for an idle
 * call, which a following drop cancels.
 */
#include "shell/drops.hpp"

#include <memory>
#include <utility>

#include "platform/json_value.hpp"
#include "platform/text.hpp"

namespace velmarind::shell {

namespace {

std::string_view kind_name(DropKind kind) {
  switch (kind) {
    case DropKind::Enter: return "enter";
    case DropKind::Over: return "over";
    case DropKind::Drop: return "drop";
    case DropKind::Leave: return "leave";
  }
  return "leave";
}

// The progress of the current drag. `requested` is set when motion asks for the data, `entered`
// once the enter event goes out, and `dropping` from the drop until its data arrives.
struct DropState {
  std::function<void(const DropEvent&)> deliver;
  GtkTargetList* file_targets = nullptr;
  GdkDragContext* context = nullptr;  // the drag over the view; compared, never dereferenced later
  bool requested = false;
  bool entered = false;
  bool dropping = false;
  guint pending_leave = 0;
  DropPosition position;

  ~DropState() {
    // The idle call holds a pointer to this state, so it must be removed before the memory goes.
    if (pending_leave != 0) {
      g_source_remove(pending_leave);
    }
    gtk_target_list_unref(file_targets);
  }

  void forget_drag() {
    context = nullptr;
    requested = entered = dropping = false;
  }
};

// Picks copy, then link, and never a move, after which the source could delete the files. Zero
// means the drag is refused.
GdkDragAction safe_action(GdkDragContext* context) {
  const GdkDragAction offered = gdk_drag_context_get_actions(context);
  if ((offered & GDK_ACTION_COPY) != 0) return GDK_ACTION_COPY;
  if ((offered & GDK_ACTION_LINK) != 0) return GDK_ACTION_LINK;
  return static_cast<GdkDragAction>(0);
}

GdkAtom file_target(GtkWidget* widget, GdkDragContext* context, DropState& state) {
  return gtk_drag_dest_find_target(widget, context, state.file_targets);
}

gboolean deliver_leave(gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  // Cleared first, because the idle source ends with this call and its id must not be removed
  // later.
  state.pending_leave = 0;
  if (state.dropping) {
    return G_SOURCE_REMOVE;
  }
  // Read before forget_drag clears it. A drag whose enter event never went out gets no leave
  // either.
  const bool tell = state.entered;
  state.forget_drag();
  if (tell) {
    state.deliver(DropEvent{.kind = DropKind::Leave, .paths = {}, .position = std::nullopt});
  }
  return G_SOURCE_REMOVE;
}

void cancel_pending_leave(DropState& state) {
  if (state.pending_leave != 0) {
    g_source_remove(state.pending_leave);
    state.pending_leave = 0;
  }
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  const GdkAtom target = file_target(widget, context, state);
  const GdkDragAction action = safe_action(context);
  if (target == GDK_NONE || action == 0) {
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  if (context != state.context) {
    // A new drag has begun before the old one's leave ran. It is delivered now, so that the page
    // hears the old leave before the new enter.
    if (state.pending_leave != 0) {
      cancel_pending_leave(state);
      deliver_leave(&state);
    }
    state.forget_drag();
    state.context = context;
  }
  cancel_pending_leave(state);
  state.position = {x, y};
  if (!state.requested) {
    // The paths of the enter event come with the data, which arrives later.
    state.requested = true;
    gtk_drag_get_data(widget, context, target, time);
  } else if (state.entered) {
    state.deliver(DropEvent{.kind = DropKind::Over, .paths = {}, .position = state.position});
  }
  gdk_drag_status(context, action, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  // Stops the view's built-in handler for this signal, which would otherwise run after this one.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before every drop: only a leave that no drop
  // follows reaches the page.
  if (context == state.context && state.pending_leave == 0) {
    state.pending_leave = g_idle_add(deliver_leave, &state);
  }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  cancel_pending_leave(state);
  const GdkAtom target = file_target(widget, context, state);
  if (target == GDK_NONE || safe_action(context) == 0) {
    const bool tell = state.entered && context == state.context;
    state.forget_drag();
    gtk_drag_finish(context, FALSE, FALSE, time);
    if (tell) {
      state.deliver(DropEvent{.kind = DropKind::Leave, .paths = {}, .position = std::nullopt});
    }
    return TRUE;
  }
  state.context = context;
  state.dropping = true;
  state.position = {x, y};
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // Motion and drop may both have asked for data. If the drop comes before the first answer, that
  // answer completes it and forgets the context, and the second answer is ignored here.
  if (context != state.context) {
    return;
  }
  const gint length = gtk_selection_data_get_length(selection);
  const auto* bytes = gtk_selection_data_get_data(selection);
  const std::string_view uri_list =
      length > 0 && bytes != nullptr
          ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))
          : std::string_view();
  auto paths = paths_from_uri_list(uri_list);
  if (state.dropping) {
    const auto position = state.position;
    state.forget_drag();
    // Reports success only when at least one path was read. The second flag stays FALSE, so the
    // source is not asked to delete its files.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    state.deliver(DropEvent{.kind = DropKind::Drop, .paths = std::move(paths), .position = position});
  } else if (!state.entered) {
    state.entered = true;
    state.deliver(DropEvent{.kind = DropKind::Enter, .paths = std::move(paths), .position = state.position});
  }
}

}  // namespace

std::expected<std::string, std::string> drop_event_json(const DropEvent& event) {
  platform::JsonWriter out;
  out.begin_object().key("type").string(kind_name(event.kind));
  if (event.kind == DropKind::Enter || event.kind == DropKind::Drop) {
    // The paths are checked before they are written, and one bad path fails the whole event. An
    // empty list still gives "paths": [].
    for (const auto& path : event.paths) {
      if (!platform::is_valid_utf8(path)) {
        return std::unexpected("La ruta soltada no es texto Unicode válido: " + platform::lossy_utf8(path));
      }
    }
    out.key("paths").begin_array();
    for (const auto& path : event.paths) out.string(path);
    out.end_array();
  }
  if (event.position) {
    out.key("position").begin_object();
    out.key("x").signed_integer(event.position->x).key("y").signed_integer(event.position->y);
    out.end_object();
  }
  out.end_object();
  auto written = std::move(out).finish();
  if (!written) return std::unexpected(std::move(written.error().message));
  return std::move(*written);
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    std::string line(uri_list.substr(0, end));
    uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) {
      line.pop_back();
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    // A URI that names no local file converts to null and is left out.
    if (gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  return paths;
}

void attach_file_drops(GtkWidget* view, std::function<void(const DropEvent&)> deliver) {
  auto* state = new DropState{};
  state->deliver = std::move(deliver);
  state->file_targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(state->file_targets, 0);
  // The view owns the state and deletes it when it goes. Attach only once per view: a second call
  // would replace the data under this name and delete the first state while its handlers still
  // point to it.
  g_object_set_data_full(G_OBJECT(view), "velmarind-file-drops", state,
                         [](gpointer data) { delete static_cast<DropState*>(data); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
}

}  // namespace velmarind::shell
