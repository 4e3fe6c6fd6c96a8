/*
 * Builds a block-all rule list with two exceptions, has WebKit compile it into the cache folder
 * and attaches the result to the content manager. The compilation is asynchronous, but the caller
 * sees a blocking call that returns once the filter is attached or has failed.
 */
#include "shell/request_filter.hpp"

#include <fmt/core.h>

#include "shell/data_folders.hpp"
#include "shell/gtk_shell.hpp"

namespace velmarind::shell {

std::string request_rules(std::string_view origin) {
  return fmt::format(R"([{{"trigger":{{"url-filter":".*"}},"action":{{"type":"block"}}}},)"
                     R"({{"trigger":{{"url-filter":"^{}/"}},"action":{{"type":"ignore-previous-rules"}}}},)"
                     R"({{"trigger":{{"url-filter":"^data:"}},"action":{{"type":"ignore-previous-rules"}}}}])",
                     origin);
}

std::expected<void, std::string> install_request_filter(std::string_view identifier, WebKitUserContentManager* content) {
  const auto cache = web_view_cache_folder(identifier);
  if (!cache) return std::unexpected(std::string("no hay una carpeta para la caché de la página"));
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new((*cache / "request-filter").c_str());
  const std::string rules = request_rules(PAGE_ORIGIN);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  struct Saved {
    bool done = false;
    WebKitUserContentFilter* filter = nullptr;
    GError* error = nullptr;
  } saved;
  // The callback writes into `saved` on this stack frame, so the function must not return before
  // `done` is set. The loop below waits by running the default main context, where other pending
  // sources get their turn too.
  webkit_user_content_filter_store_save(
      store, "page-requests", source, nullptr,
      [](GObject* from, GAsyncResult* result, gpointer data) {
        auto& out = *static_cast<Saved*>(data);
        out.filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(from), result,
                                                                  &out.error);
        out.done = true;
      },
      &saved);
  while (!saved.done) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_bytes_unref(source);
  g_object_unref(store);
  if (saved.filter == nullptr) {
    std::string message = saved.error != nullptr ? saved.error->message : "sin detalle";
    g_clear_error(&saved.error);
    return std::unexpected(std::move(message));
  }
  webkit_user_content_manager_add_filter(content, saved.filter);
  // The manager holds its own reference by now.
  webkit_user_content_filter_unref(saved.filter);
  return {};
}

}  // namespace velmarind::shell
