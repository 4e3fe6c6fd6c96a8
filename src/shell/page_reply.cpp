/*
 * Sends one answer to a call of the page, whichever thread it comes from: the first use of answer
 * takes the target, and later ones find none and return.
 */
#include "shell/page_reply.hpp"

#include <string>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/main_loop.hpp"

namespace velmarind::shell {

struct PageReply::Target {
  Target(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<PageAnswers> answers)
    : answers_(std::move(answers)),
      target_(std::make_unique<Target>(webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)))) {}

// After a real answer the target is gone and this does nothing.
PageReply::~PageReply() { answer(std::unexpected(std::string("El comando terminó sin responder."))); }

void PageReply::answer(app::Reply reply) {
  std::unique_ptr<Target> target;
  {
    std::lock_guard hold(lock_);
    target = std::move(target_);
  }
  if (!target) {
    return;
  }
  std::string text;
  if (reply && answers_ && reply->size() >= FETCHED_ANSWER_FROM) {
    // keep takes the text only on success; without a name the reply is still whole and goes inline
    // below. An answer of 2.5 MiB gives three addresses.
    if (auto paths = answers_->keep(std::move(*reply))) {
      for (std::string& path : *paths) path.insert(0, PAGE_ORIGIN);
      text = fetched_reply_envelope(*paths);
    }
  }
  if (text.empty()) text = reply_envelope(reply);
  // The job owns the target, so the page is answered and the WebKit references are dropped on the
  // main loop.
  on_main_loop([target = std::shared_ptr<Target>(std::move(target)), text = std::move(text)] {
    JSCValue* value = jsc_value_new_string(target->context, text.c_str());
    webkit_script_message_reply_return_value(target->reply, value);
    g_object_unref(value);
  });
}

}  // namespace velmarind::shell
