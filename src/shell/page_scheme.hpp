#pragma once
// The page's own scheme: every file of the page served from the asset table
// compiled into the program, with the page's content security policy.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "config/application_context.hpp"
#include "shell/page_answers.hpp"

namespace velmarind::shell {

// The path of a page address, without query or fragment; `host` is set to
// its host. Empty for an address of another scheme.
std::string request_path(std::string_view uri, std::string_view& host);

// `context` must outlive the web context. Large answers kept in `answers`
// (when given) are served below ANSWER_PATH_PREFIX.
void serve_page_scheme(WebKitWebContext* web_context, const config::ApplicationContext& context,
                       std::shared_ptr<PageAnswers> answers);

}  // namespace velmarind::shell
