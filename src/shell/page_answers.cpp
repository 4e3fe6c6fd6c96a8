#include "shell/page_answers.hpp"

#include <utility>

#include "platform/memory.hpp"
#include "platform/uuid.hpp"

namespace velmarind::shell {

std::optional<std::string> PageAnswers::keep(std::string&& answer) {
  auto name = platform::new_uuid_v4();
  if (!name) return std::nullopt;
  std::string path = std::string(ANSWER_PATH_PREFIX) + *name;
  std::lock_guard hold(lock_);
  kept_.insert_or_assign(*name, std::move(answer));
  return path;
}

std::optional<std::string> PageAnswers::take(std::string_view path) {
  if (!path.starts_with(ANSWER_PATH_PREFIX)) return std::nullopt;
  path.remove_prefix(ANSWER_PATH_PREFIX.size());
  std::lock_guard hold(lock_);
  auto found = kept_.find(path);
  if (found == kept_.end()) return std::nullopt;
  std::string answer = std::move(found->second);
  kept_.erase(found);
  return answer;
}

void serve_answer(WebKitURISchemeRequest* request, std::optional<std::string> answer) {
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such answer");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*answer));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer text) {
                                              delete static_cast<std::string*>(text);
                                              platform::return_freed_heap();
                                            },
                                            owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void PageAnswers::forget_all() {
  std::map<std::string, std::string, std::less<>> old;
  {
    std::lock_guard hold(lock_);
    old.swap(kept_);
  }
  if (!old.empty()) {
    old.clear();
    platform::return_freed_heap();
  }
}

}  // namespace velmarind::shell
