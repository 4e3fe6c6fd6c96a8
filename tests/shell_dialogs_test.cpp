// The open dialog's answer as the page receives it.

#include <gtest/gtest.h>

#include "shell/dialogs.hpp"

namespace velmarind::shell {
namespace {

TEST(ShellDialogs, AnswerByChoice) {
  EXPECT_EQ(open_dialog_reply({}, false, true).value(), "null");
  EXPECT_EQ(open_dialog_reply({"/x"}, true, true).value(), "null") << "cancelled";
  EXPECT_EQ(open_dialog_reply({}, true, false).value(), "null") << "nothing picked";
  EXPECT_EQ(open_dialog_reply({"/home/ana/Fotos \"2024\""}, false, false).value(), R"("/home/ana/Fotos \"2024\"")");
  EXPECT_EQ(open_dialog_reply({"/a.png"}, true, false).value(), R"(["/a.png"])") << "several allowed: always a list";
  EXPECT_EQ(open_dialog_reply({"/a.png", "/ñ.flac"}, true, false).value(), R"(["/a.png","/ñ.flac"])");
}

TEST(ShellDialogs, APathThatIsNotUtf8FailsTheAnswer) {
  const auto reply = open_dialog_reply({"/a.png", "/b\xfe.png"}, true, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "La ruta elegida no es texto Unicode válido: /b\xef\xbf\xbd.png");
}

}  // namespace
}  // namespace velmarind::shell
