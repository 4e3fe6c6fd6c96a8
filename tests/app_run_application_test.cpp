// Start-up against a stand-in shell: the order of its steps, the
// configuration thread, and the exit code 101 failures. Each case runs in a
// child process, since start-up ends the process.

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/run_application.hpp"

namespace velmarind::app {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// EXPECT_EXIT matches its pattern against the child's standard error, so the steps go there. The
// brackets touch, so "[dialog][opener]" in the output also proves that no other step was noted
// between the two.
void note(const std::string& step) {
  std::fprintf(stderr, "[%s]", step.c_str());
  std::fflush(stderr);
}

class NoOpener : public commands::Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
};

class StandInShell : public Shell {
 public:
  explicit StandInShell(CommandHandler handler) : handler_(std::move(handler)) {}
  int run_event_loop() override {
    note("run");
    // What the page would ask first: both answer at once on this thread.
    for (const char* name : {"open_output_directory", "Get_System_Info"}) {
      const bool handled = handler_(CommandCall{
          .name = name,
          .arguments = platform::JsonValue::object(),
          .reply = [](Reply reply) { note(reply ? "reply " + *reply : "error " + reply.error()); },
          .resolve_channel = [](std::uint64_t) { return nullptr; },
      });
      note(std::string(name) + (handled ? " handled" : " unknown"));
    }
    // Neither 0 nor the start-up failure code, so an exit status of 7 shows the loop's own result
    // handed on.
    return 7;
  }

 private:
  CommandHandler handler_;
};

class StandInBuilder : public ShellBuilder {
 public:
  explicit StandInBuilder(std::string failure = {}) : failure_(std::move(failure)) {}
  void install_dialog_service(std::shared_ptr<RememberedFolder>) override { note("dialog"); }
  std::shared_ptr<commands::Opener> install_opener_service() override {
    note("opener");
    return std::make_shared<NoOpener>();
  }
  void register_command_handler(CommandHandler handler) override {
    note("handler");
    handler_ = std::move(handler);
  }
  // The label is noted before the failure is looked at, so a failing build still leaves "[build
  // main]" in the output. The shell gets a copy of handler_, so the handler has to be registered
  // before this call. windows.at(0) throws if the context has no window.
  std::expected<std::unique_ptr<Shell>, std::string> build(config::ApplicationContext context) override {
    note("build " + std::string(context.windows.at(0).label));
    if (!failure_.empty()) return std::unexpected(failure_);
    return std::make_unique<StandInShell>(handler_);
  }

 private:
  std::string failure_;
  CommandHandler handler_;
};

// Runs as the context factory on whatever thread start-up chooses, and pthread_getattr_np reads
// that calling thread's own stack size. The comparison is >= because the system may give a thread
// more than was asked for.
config::ApplicationContext context_on_a_big_stack() {
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attributes, &stack);
  pthread_attr_destroy(&attributes);
  note(stack >= CONTEXT_THREAD_STACK_BYTES ? "context on 8 MiB" : "context on a small stack");
  static const config::AssetTable no_assets{};
  return config::build_application_context(no_assets, {});
}

class RunApplication : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters because start-up runs a thread of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunApplication, StepsInOrderThenTheEventLoopsExitCode) {
  StandInBuilder builder;
  EXPECT_EXIT(run_application(builder, context_on_a_big_stack), ::testing::ExitedWithCode(7),
              HasSubstr("[dialog][opener][handler][context on 8 MiB][build main][run]"));
}

TEST_F(RunApplication, TheCommandTableAnswersWithFreshSharedState) {
  StandInBuilder builder;
  // The error reply stands directly before "handled", so the command answered before the handler
  // returned. A command that answers with an error still counts as handled; "unknown" is for a
  // name the table does not have.
  EXPECT_EXIT(run_application(builder, context_on_a_big_stack), ::testing::ExitedWithCode(7),
              AllOf(HasSubstr("[error Todavía no hay una carpeta de destino para abrir][open_output_directory handled]"),
                    HasSubstr("[Get_System_Info unknown]")));
}

TEST_F(RunApplication, AFailingConfigurationThreadEndsWith101BeforeAnyWindow) {
  StandInBuilder builder;
  // The exception leaves the factory on the configuration thread, where an uncaught one would end
  // the process through std::terminate. The expected exit code and message show that it is turned
  // into a start-up failure.
  EXPECT_EXIT(run_application(builder, []() -> config::ApplicationContext { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(STARTUP_FAILURE_EXIT_CODE),
              AllOf(HasSubstr("error al construir la configuración de la aplicación"), Not(HasSubstr("[build"))));
}

TEST_F(RunApplication, AShellThatCannotBeBuiltEndsWith101AndItsError) {
  StandInBuilder builder("no se pudo abrir la pantalla");
  EXPECT_EXIT(run_application(builder, context_on_a_big_stack), ::testing::ExitedWithCode(STARTUP_FAILURE_EXIT_CODE),
              AllOf(HasSubstr("error al iniciar la aplicación: \"no se pudo abrir la pantalla\""),
                    Not(HasSubstr("[run]"))));
}

}  // namespace
}  // namespace velmarind::app
