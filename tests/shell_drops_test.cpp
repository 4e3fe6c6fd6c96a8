// What a file drag carries and how its events are written for the page.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/drops.hpp"

namespace velmarind::shell {
namespace {

using nlohmann::json;

TEST(ShellDrops, UriListsGiveLocalPathsOnly) {
  // Percent escapes are decoded and the order is kept, while the comment, the remote address and
  // the blank line add nothing.
  EXPECT_EQ(paths_from_uri_list("file:///home/ana/foto%20uno.png\r\n"
                                "# a comment\r\n"
                                "file:///home/ana/%C3%B1and%C3%BA.flac\r\n"
                                "https://example.invalid/remote.png\r\n"
                                "\r\n"
                                "file:///home/ana/carpeta\r\n"),
            (std::vector<std::string>{"/home/ana/foto uno.png", "/home/ana/ñandú.flac", "/home/ana/carpeta"}));
  EXPECT_EQ(paths_from_uri_list("file:///tmp/a.png\nfile:///tmp/b.png"),
            (std::vector<std::string>{"/tmp/a.png", "/tmp/b.png"}))
      << "bare line feeds and a missing last line end";
  // The explicit length keeps the closing NUL in the input: 17 characters of address, two for the
  // line end and the NUL make 20. Without it the string would end before the NUL.
  EXPECT_EQ(paths_from_uri_list(std::string("file:///tmp/a.png\r\n\0", 20)), (std::vector<std::string>{"/tmp/a.png"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
  EXPECT_TRUE(paths_from_uri_list("not a uri\nfile:relative").empty());
}

// Both sides are parsed first, so spacing and the order of keys do not matter. The keys do: "over"
// carries no paths, and "leave" neither paths nor a position.
TEST(ShellDrops, EventsAsThePageReadsThem) {
  EXPECT_EQ(json::parse(*drop_event_json({DropKind::Enter, {"/a b.png"}, DropPosition{3, 4}})),
            json::parse(R"({"type":"enter","paths":["/a b.png"],"position":{"x":3,"y":4}})"));
  EXPECT_EQ(json::parse(*drop_event_json({DropKind::Over, {}, DropPosition{5, 6}})),
            json::parse(R"({"type":"over","position":{"x":5,"y":6}})"));
  EXPECT_EQ(json::parse(*drop_event_json({DropKind::Drop, {"/x", "/y"}, DropPosition{0, 0}})),
            json::parse(R"({"type":"drop","paths":["/x","/y"],"position":{"x":0,"y":0}})"));
  EXPECT_EQ(json::parse(*drop_event_json({DropKind::Leave, {}, std::nullopt})), json::parse(R"({"type":"leave"})"));
}

TEST(ShellDrops, APathThatIsNotUtf8FailsTheEvent) {
  // FF is never valid in UTF-8, and a single bad path fails the whole event instead of being left
  // out of it.
  const auto event = drop_event_json({DropKind::Drop, {"/ok.png", "/bad\xff.png"}, DropPosition{1, 1}});
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error(), "La ruta soltada no es texto Unicode válido: /bad\xef\xbf\xbd.png");
}

}  // namespace
}  // namespace velmarind::shell
