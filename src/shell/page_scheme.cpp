/*
 * Answers the web view's requests under the page's scheme. Registration hands WebKit one handler
 * with a heap-allocated Source; a request gets that Source back, is split into host and path, and
 * goes either to the kept answers or to the asset table. An asset's bytes travel without a copy
 * through a stream into a 200 response, while a failed lookup ends as a GIO error.
 */
#include "shell/page_scheme.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "shell/asset_server.hpp"
#include "shell/gtk_shell.hpp"

namespace velmarind::shell {

namespace {

// Owned by the scheme's registration, which deletes it through the destroy callback given beside
// it. `answers` may be null; `context` is borrowed.
struct Source {
  const config::ApplicationContext* context;
  std::shared_ptr<PageAnswers> answers;
};

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& source = *static_cast<const Source*>(data);
  const auto& context = *source.context;
  std::string_view host;
  const std::string path = request_path(webkit_uri_scheme_request_get_uri(request), host);
  const std::string_view page_host = PAGE_ORIGIN.substr(PAGE_SCHEME.size() + 3);
  // Tested before the assets, so with `answers` given, a path below the prefix never reaches the
  // asset table. Without it the same path is looked up as an ordinary asset.
  if (host == page_host && source.answers && path.starts_with(ANSWER_PATH_PREFIX)) {
    serve_answer(request, source.answers->take(path));
    return;
  }
  auto served = host == page_host
                    ? serve_asset(*context.assets, path)
                    : std::unexpected(AssetError{AssetFailure::NotFound, fmt::format("no host {}", host)});
  if (!served) {
    GError* error = g_error_new_literal(
        G_IO_ERROR, served.error().failure == AssetFailure::NotFound ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_FAILED,
        served.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(served->bytes.size());
  // WebKit may read the stream after this function returns, so the bytes move to the heap and live
  // until the last reference to the GBytes is dropped. The size is taken first because the move
  // empties the source.
  auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
                                            bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const std::string content_type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  if (const auto& policy = context.security.content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(*policy).c_str());
    // Takes over `headers`, hence no unref below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

std::string request_path(std::string_view uri, std::string_view& host) {
  const auto prefix = fmt::format("{}://", PAGE_SCHEME);
  if (!uri.starts_with(prefix)) {
    host = {};
    return {};
  }
  uri.remove_prefix(prefix.size());
  const auto slash = uri.find('/');
  host = uri.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

void serve_page_scheme(WebKitWebContext* web_context, const config::ApplicationContext& context,
                       std::shared_ptr<PageAnswers> answers) {
  const std::string scheme(PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_page_request,
                                         new Source{&context, std::move(answers)},
                                         [](gpointer data) { delete static_cast<Source*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velmarind::shell
