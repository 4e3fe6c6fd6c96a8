#pragma once
// The page's promise for one call. Answered once, from any thread; the
// answer travels to the main loop, where WebKit's reply object lives. A call
// whose every handle is dropped unanswered still gets an answer.

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>

#include "app/command_call.hpp"
#include "shell/page_answers.hpp"

namespace velmarind::shell {

class PageReply {
 public:
  // Large answers are handed over through `answers` when it is given.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<PageAnswers> answers);
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply();

  // Only the first answer counts.
  void answer(app::Reply reply);

 private:
  struct Target;
  std::shared_ptr<PageAnswers> answers_;
  std::mutex lock_;
  std::unique_ptr<Target> target_;
};

}  // namespace velmarind::shell
