#pragma once
// Running scripts in a web view from the thread that runs its main loop.
// Header only: the native-only build has no web view to compile it against.

#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmarind::testing {

// Runs the main loop until `done` holds; false when it still does not
// after a generous bound, so a broken window fails instead of hanging.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return done();
}

// Runs `body` as an async function in the page; its value as JSON, or the
// text of what it throws.
inline std::expected<nlohmann::json, std::string> in_page(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::expected<nlohmann::json, std::string> value = std::unexpected(std::string("no result"));
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& out = *static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out.value = std::unexpected(std::string(error->message));
          g_error_free(error);
        } else {
          gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          out.value = text != nullptr ? nlohmann::json::parse(text) : nlohmann::json();
          g_free(text);
          g_object_unref(value);
        }
        out.done = true;
      },
      &outcome);
  if (!wait_until([&] { return outcome.done; })) {
    return std::unexpected(std::string("the page did not answer"));
  }
  return outcome.value;
}

}  // namespace velmarind::testing
