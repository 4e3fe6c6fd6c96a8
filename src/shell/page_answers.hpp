#pragma once
// Large answers to the page's calls travel as a response body that the page
// fetches from its own origin, not as a script value: the window's main
// thread would otherwise spend as long turning a list of a hundred thousand
// files into one JavaScript string as the scan took to make it. The native
// side keeps each such answer until the page has fetched it once.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmarind::shell {

// Answers from this size on go by the fetched road.
inline constexpr std::size_t FETCHED_ANSWER_FROM = 256 * 1024;

// Where on the page's origin the answers are served; never one of its assets.
inline constexpr std::string_view ANSWER_PATH_PREFIX = "/.answers/";

class PageAnswers {
 public:
  // Keeps the answer and gives the path (below ANSWER_PATH_PREFIX) that
  // serves it once; none, with the answer left as it was, when no
  // unguessable name could be drawn.
  std::optional<std::string> keep(std::string&& answer);
  // The answer at `path`, handed over and forgotten; none for any other path.
  std::optional<std::string> take(std::string_view path);
  // A new document fetches nothing the old one was answered.
  void forget_all();

 private:
  std::mutex lock_;
  std::map<std::string, std::string, std::less<>> kept_;
};

// Finishes a request for an answer: its body as it was written, or not found.
// Once WebKit lets go of it, what it and its making took goes back to the system.
void serve_answer(WebKitURISchemeRequest* request, std::optional<std::string> answer);

}  // namespace velmarind::shell
