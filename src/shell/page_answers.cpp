/*
 * Cuts a large answer into pieces, keeps them under paths with a random name, and hands each to
 * WebKit once. keep puts the pieces in the map, take moves one out, and serve_answer makes it a
 * response body without copying its bytes. The pieces own the one string together, so their views
 * into it stay valid until the last piece is let go. The lock guards the map.
 */
#include "shell/page_answers.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/memory.hpp"
#include "platform/uuid.hpp"

namespace velmarind::shell {

namespace {

bool continues_a_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::size_t> answer_piece_ends(std::string_view text, std::size_t piece_size) {
  piece_size = std::max<std::size_t>(piece_size, 1);
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  // With "añb" (4 bytes) and a piece size of 2, the first cut at 2 falls inside the ñ and backs up
  // to 1; the next ends are 3 and 4. The loop condition also keeps text[end] in range.
  while (text.size() - start > piece_size) {
    std::size_t end = start + piece_size;
    while (end > start && continues_a_character(text[end])) --end;
    if (end == start) {  // one character longer than a piece: it stays whole
      end = start + piece_size;
      while (end < text.size() && continues_a_character(text[end])) ++end;
    }
    ends.push_back(end);
    start = end;
  }
  ends.push_back(text.size());
  return ends;
}

std::optional<std::vector<std::string>> PageAnswers::keep(std::string&& answer) {
  // Drawn before the answer is moved from, which is what leaves it whole for the caller on
  // failure.
  auto name = platform::new_uuid_v4();
  if (!name) return std::nullopt;
  const std::shared_ptr<const std::string> whole(new std::string(std::move(answer)), [](const std::string* text) {
    FILE* f = fopen("/tmp/answers.log", "a"); fprintf(f, "freed whole %zu\n", text->size()); fclose(f);
    delete text;
    platform::return_freed_heap();
  });
  const std::string_view text = *whole;
  std::vector<std::string> paths;
  std::lock_guard hold(lock_);
  std::size_t start = 0;
  for (const std::size_t end : answer_piece_ends(text, FETCHED_PIECE_SIZE)) {
    std::string key = *name + '/' + std::to_string(paths.size());
    paths.push_back(std::string(ANSWER_PATH_PREFIX) + key);
    kept_.insert_or_assign(std::move(key), AnswerPiece{whole, text.substr(start, end - start)});
    start = end;
  }
  return paths;
}

std::optional<AnswerPiece> PageAnswers::take(std::string_view path) {
  if (!path.starts_with(ANSWER_PATH_PREFIX)) return std::nullopt;
  path.remove_prefix(ANSWER_PATH_PREFIX.size());
  std::lock_guard hold(lock_);
  auto found = kept_.find(path);
  if (found == kept_.end()) return std::nullopt;
  // The share in the text passes to the caller before the entry goes, and a second fetch of the
  // same path finds nothing.
  AnswerPiece piece = std::move(found->second);
  kept_.erase(found);
  return piece;
}

void serve_answer(WebKitURISchemeRequest* request, std::optional<AnswerPiece> piece) {
  if (!piece) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such answer");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // On the heap because the body outlives this call: the GBytes points into the piece's text and
  // deletes the piece when its last reference goes.
  auto* held = new AnswerPiece(std::move(*piece));
  GBytes* body = g_bytes_new_with_free_func(held->bytes.data(), held->bytes.size(),
                                            [](gpointer owned) { FILE* f = fopen("/tmp/answers.log", "a"); fprintf(f, "piece %zu use %ld\n", static_cast<AnswerPiece*>(owned)->bytes.size(), static_cast<AnswerPiece*>(owned)->answer.use_count()); fclose(f); delete static_cast<AnswerPiece*>(owned); }, held);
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
  // Swapped out so that megabytes are freed after the lock is released. Pieces already taken keep
  // their own share.
  std::map<std::string, AnswerPiece, std::less<>> old;
  {
    std::lock_guard hold(lock_);
    old.swap(kept_);
  }
  old.clear();
}

}  // namespace velmarind::shell
