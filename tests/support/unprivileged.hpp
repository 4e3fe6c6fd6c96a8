#pragma once
// Running a piece of a test as a user without root's rights, so that
// permissions are really enforced: in-process when the tests are not root,
// else in a child process that drops to "nobody". The child must keep to
// plain work (no thread pools created before the fork).

#include <functional>
#include <optional>
#include <string>

namespace velmarind::testing {

// The text `work` gives; none when there is no way to run it unprivileged,
// with the reason in `skip_reason`.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& work, std::string& skip_reason);

}  // namespace velmarind::testing
