#pragma once
// Large answers to the page's calls travel as response bodies that the page
// fetches from its own origin, not as a script value: the window's main
// thread would otherwise spend as long turning a list of a hundred thousand
// files into one JavaScript string as the scan took to make it. An answer is
// served in pieces of about a mebibyte, fetched side by side: WebKit gathers
// each body from 8 KiB reads, with work that grows with the square of their
// count, so one 90 MB body takes twice as long as the same bytes in pieces.
// The native side keeps each piece until the page has fetched it once.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarind::shell {

// Answers from this size on go by the fetched road.
inline constexpr std::size_t FETCHED_ANSWER_FROM = 256 * 1024;
// The size of one fetched piece, less the end of a character cut in two.
inline constexpr std::size_t FETCHED_PIECE_SIZE = 1024 * 1024;

// Where on the page's origin the answers are served; never one of its assets.
inline constexpr std::string_view ANSWER_PATH_PREFIX = "/.answers/";

// One piece of a kept answer: its bytes, and the answer they lie in.
struct AnswerPiece {
  std::shared_ptr<const std::string> answer;
  std::string_view bytes;
};

// Where `text` may be cut into pieces of at most `piece_size` bytes (at
// least one character each), each ending on a whole UTF-8 character: the
// end of every piece, the last one at text.size().
std::vector<std::size_t> answer_piece_ends(std::string_view text, std::size_t piece_size);

class PageAnswers {
 public:
  // Keeps the answer and gives the paths (below ANSWER_PATH_PREFIX) that
  // serve its pieces once each, in order; none, with the answer left as it
  // was, when no unguessable name could be drawn.
  std::optional<std::vector<std::string>> keep(std::string&& answer);
  // The piece at `path`, handed over and forgotten; none for any other path.
  std::optional<AnswerPiece> take(std::string_view path);
  // A new document fetches nothing the old one was answered.
  void forget_all();

 private:
  std::mutex lock_;
  std::map<std::string, AnswerPiece, std::less<>> kept_;
};

// Finishes a request for a piece: its bytes as they were written, or not
// found. Once WebKit lets go of an answer's last piece, what the answer and
// its making took goes back to the system.
void serve_answer(WebKitURISchemeRequest* request, std::optional<AnswerPiece> piece);

}  // namespace velmarind::shell
