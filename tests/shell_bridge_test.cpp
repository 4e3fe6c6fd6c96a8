// The bridge's transport without a window: the messages and replies as
// text, the native channels' numbering across threads, and the injected
// script itself, run in JavaScriptCore with a stand-in message handler.

#include <jsc/jsc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/page_answers.hpp"

namespace velmarind::shell {
namespace {

using nlohmann::json;

TEST(ShellBridgeTransport, PageMessagesKeepTheArgumentsAsSent) {
  // The arguments travel as JSON text inside the JSON message, so they are parsed a second time
  // after the message itself.
  const auto message = parse_page_message(R"({"call":"check_conflicts","args":"{\"jobs\":[],\"outputDir\":\"/x\"}"})");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->call, "check_conflicts");
  EXPECT_EQ(platform::write_json(message->arguments), R"({"jobs":[],"outputDir":"/x"})") << "key order and text unchanged";

  // A message without "args" counts as a call with an empty object.
  const auto bare = parse_page_message(R"({"call":"get_system_info"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(platform::write_json(bare->arguments), "{}");
}

TEST(ShellBridgeTransport, MalformedPageMessagesAreRefused) {
  // Past the broken texts, the cases hold two rules: "call" must be a string that is not empty,
  // and "args" must be a string whose text parses to an object. A plain object in "args" is
  // refused, and so is the text of an array.
  for (const char* text : {"", "not json", "[]", R"({"args":"{}"})", R"({"call":"","args":"{}"})",
                           R"({"call":5,"args":"{}"})", R"({"call":"x","args":{}})", R"({"call":"x","args":"[1]"})",
                           R"({"call":"x","args":"{broken"})"}) {
    EXPECT_FALSE(parse_page_message(text)) << text;
  }
}

TEST(ShellBridgeTransport, ShellServicesAreTheNamesWithAColon) {
  EXPECT_TRUE(names_shell_service("dialog:open"));
  EXPECT_TRUE(names_shell_service("event:listen"));
  EXPECT_FALSE(names_shell_service("scan_paths"));
}

TEST(ShellBridgeTransport, ReplyEnvelopes) {
  EXPECT_EQ(reply_envelope(std::string(R"({"cpuCores":8})")), R"({"ok":{"cpuCores":8}})");
  EXPECT_EQ(reply_envelope(std::string("null")), R"({"ok":null})");
  // Compared after parsing, since the quotes in the error text have to be escaped on the way out
  // and the exact escaping is not what matters here.
  EXPECT_EQ(json::parse(reply_envelope(std::unexpected(std::string("La carpeta \"x\" no existe")))),
            (json{{"error", "La carpeta \"x\" no existe"}}));
  const std::string large = "[\"" + std::string(1 << 20, 'a') + "\"]";
  EXPECT_EQ(reply_envelope(large), "{\"ok\":" + large + "}") << "the program's own JSON goes out as written";
  // The byte ff can't occur in UTF-8. It must come out as the replacement character U+FFFD (ef bf
  // bd) instead of making the reply fail.
  const auto invalid_utf8 = json::parse(reply_envelope(std::unexpected(std::string("bad \xff byte"))));
  EXPECT_EQ(invalid_utf8["error"], "bad \xef\xbf\xbd byte");
}

TEST(ShellBridgeTransport, FetchedRepliesListTheirPiecesInOrder) {
  EXPECT_EQ(json::parse(fetched_reply_envelope({"velmarind://app/.answers/a/0", "velmarind://app/.answers/a/1"})),
            (json{{"fetch", {"velmarind://app/.answers/a/0", "velmarind://app/.answers/a/1"}}}));
}

// Pieces end on whole characters, so each decodes alone; joined they are the text.
TEST(ShellBridgeTransport, AnswersAreCutBetweenCharacters) {
  const std::string accents = "\xc3\xa1\xc3\xa1\xc3\xa1";  // á á á, two bytes each
  const std::string wide = "a\xf0\x9f\x8e\xb5" "b";  // a 🎵 b, the note four bytes
  // ends holds the offset just past each piece, so the last one equals the text's size, and an
  // empty text still has one piece, ending at 0. With pieces of 3 the accents would be cut at 3,
  // inside the second character, so the cut moves back to 2. In the wide text a cut moved back
  // from inside the note would land on the piece's own start at 1, so that piece runs on to 5.
  struct Case {
    std::string text;
    std::size_t piece_size;
    std::vector<std::size_t> ends;
  } cases[] = {
      {"", 4, {0}},
      {"abcd", 4, {4}},
      {"abcdefghij", 4, {4, 8, 10}},
      {accents, 3, {2, 4, 6}},
      {wide, 3, {1, 5, 6}},
      {wide, 2, {1, 5, 6}},  // a character longer than a piece stays whole
  };
  for (const auto& [text, piece_size, ends] : cases) {
    EXPECT_EQ(answer_piece_ends(text, piece_size), ends) << text << " in pieces of " << piece_size;
  }
}

// Posts the given arguments with a separate list of channel ids and returns the ids the parser
// accepted. The default list holds every id used in the next test, so a reference refused there is
// refused for its form or place and not for being unlisted.
std::vector<std::uint64_t> channel_references(std::string_view arguments,
                                              std::vector<std::uint64_t> listed = {1, 2, 3, 4, 12}) {
  const auto message =
      parse_page_message(json{{"call", "start_conversion"}, {"args", arguments}, {"channels", listed}}.dump());
  EXPECT_TRUE(message) << arguments;
  return message ? message->channels : std::vector<std::uint64_t>{};
}

TEST(ShellBridgeTransport, ChannelReferencesAnywhereInTheArguments) {
  EXPECT_EQ(channel_references(R"({"request":{"jobs":[]},"onEvent":"__CHANNEL__:12"})"),
            (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(channel_references(R"({"a":["__CHANNEL__:1",{"b":"__CHANNEL__:2"}]})"),
            (std::vector<std::uint64_t>{1, 2}));
  // A reference is the whole string: the prefix followed by digits and nothing else. No digits, a
  // letter, digits with a letter after them and a leading space each fail.
  EXPECT_TRUE(channel_references(R"({"a":"__CHANNEL__:","b":"__CHANNEL__:x","c":"__CHANNEL__:1x","d":" __CHANNEL__:3"})")
                  .empty());
  EXPECT_TRUE(channel_references(R"({"__CHANNEL__:4":1})").empty()) << "keys are not references";
}

TEST(ShellBridgeTransport, AReferenceTheBridgeDidNotListNamesNoChannel) {
  EXPECT_TRUE(channel_references(R"({"onEvent":"__CHANNEL__:999"})").empty()) << "a string that looks like one";
  EXPECT_TRUE(channel_references(R"({"onEvent":"__CHANNEL__:12"})", {}).empty());
  // The result is what the arguments name and the list confirms: 1 is named but not listed, so 2
  // alone is left.
  EXPECT_EQ(channel_references(R"({"a":"__CHANNEL__:1","b":"__CHANNEL__:2"})", {2}), (std::vector<std::uint64_t>{2}));
  // A message with no "channels" field lists none, so the reference in its arguments counts for
  // nothing.
  const auto unlisted = parse_page_message(R"({"call":"start_conversion","args":"{\"onEvent\":\"__CHANNEL__:1\"}"})");
  ASSERT_TRUE(unlisted);
  EXPECT_TRUE(unlisted->channels.empty());
}

TEST(ShellBridgeTransport, NestingBeyondTheReadersLimitIsRefusedWithAnAnswer) {
  // The outer object is one level and the arrays make up the other depth - 1, so the argument text
  // nests exactly depth levels.
  const auto nested = [](std::size_t depth) {
    return json{{"call", "check_conflicts"},
                {"args", "{\"jobs\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"}}
        .dump();
  };
  // The limit itself is still accepted; one level more is not.
  EXPECT_TRUE(parse_page_message(nested(platform::JSON_MAX_DEPTH)));
  for (const std::size_t depth : {platform::JSON_MAX_DEPTH + 1, std::size_t{100000}}) {
    const auto refused = parse_page_message(nested(depth));
    ASSERT_FALSE(refused) << depth;
    // The message around the arguments parsed well, so the answer can name the call.
    EXPECT_EQ(refused.error(), "Los argumentos de check_conflicts no son un objeto JSON.");
  }
  // Unclosed, as a hostile page might post it.
  const auto open = json{{"call", "scan_paths"}, {"args", std::string(100000, '[')}}.dump();
  EXPECT_FALSE(parse_page_message(open));
  // Here the brackets stand in the message itself and not in the argument text, so the first of
  // the two parses has to refuse them.
  EXPECT_FALSE(parse_page_message("{\"call\":\"x\",\"args\":" + std::string(100000, '[')));
}

// Records every script as the main loop would run it.
class RecordingSink : public PageSink {
 public:
  // The lock covers both closed and scripts, since channels post from several threads. False means
  // that nothing was queued. The tests touch both members without the lock only while no sender
  // thread is running.
  bool post_script(std::string script) override {
    std::lock_guard hold(lock);
    if (closed) return false;
    scripts.push_back(std::move(script));
    return true;
  }
  std::mutex lock;
  bool closed = false;
  std::vector<std::string> scripts;
};

struct Delivery {
  std::uint64_t channel;
  std::uint64_t index;
  json value;
};

Delivery parse_delivery(const std::string& script) {
  // The value group is greedy and runs to the closing ");" of the script, so parentheses inside
  // the JSON do no harm. A dot does not match a line break, so the JSON must be on one line.
  static const std::regex form(R"(^window\.__VELMARIND_NATIVE__\.deliver\((\d+), (\d+), (.*)\);$)");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(script, match, form)) << script;
  return {std::stoull(match[1]), std::stoull(match[2]), json::parse(match[3].str())};
}

TEST(ShellBridgeChannels, IndicesFollowTheOrderOfTheSendsAcrossThreads) {
  auto sink = std::make_shared<RecordingSink>();
  constexpr int threads = 4;
  constexpr int per_thread = 500;
  {
    // The block holds the last reference to the channel. Leaving it destroys the channel, which
    // posts the end script that the checks below expect.
    auto channel = std::make_shared<PageChannel>(sink, 9);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop changes it while the threads are running.
      senders.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          ASSERT_TRUE(channel->send(json{{"thread", t}, {"n", i}}.dump()));
        }
      });
    }
    for (auto& sender : senders) sender.join();
  }
  // 4 * 500 deliveries and the end script, 2001 in all.
  ASSERT_EQ(sink->scripts.size(), static_cast<std::size_t>(threads * per_thread + 1));
  std::vector<int> last(threads, -1);
  for (std::size_t i = 0; i + 1 < sink->scripts.size(); ++i) {
    const auto delivery = parse_delivery(sink->scripts[i]);
    EXPECT_EQ(delivery.channel, 9u);
    // Holds only if a send takes its number and queues its script as one step. Were the two
    // separate, another thread could queue a later number in between.
    EXPECT_EQ(delivery.index, i) << "every index once, in the order the scripts were queued";
    const int t = delivery.value["thread"];
    const int n = delivery.value["n"];
    // last starts at -1, so the first message expected from each thread is 0.
    EXPECT_EQ(n, last[t] + 1) << "each thread's sends keep their order";
    last[t] = n;
  }
  // The end script carries the number of messages, 2000, which is one past the last index.
  EXPECT_EQ(sink->scripts.back(), channel_end_script(9, threads * per_thread));
}

TEST(ShellBridgeChannels, RefusedSendsTakeNoIndex) {
  auto sink = std::make_shared<RecordingSink>();
  {
    PageChannel channel(sink, 1);
    ASSERT_TRUE(channel.send(R"({"event":"started"})"));
    sink->closed = true;
    EXPECT_FALSE(channel.send(R"({"event":"progress"})")) << "a closed window refuses further messages";
    sink->closed = false;
    ASSERT_TRUE(channel.send(R"({"event":"finished"})"));
  }
  ASSERT_EQ(sink->scripts.size(), 3u);
  EXPECT_EQ(parse_delivery(sink->scripts[0]).index, 0u);
  // The refused send lies between these two and left no gap. The page delivers strictly by index,
  // so a number used up by a refused send would hold back everything after it.
  EXPECT_EQ(parse_delivery(sink->scripts[1]).index, 1u);
  EXPECT_EQ(sink->scripts[2], channel_end_script(1, 2));
}

TEST(ShellBridgeChannels, RegistryResolvesOnlyReferencedIdsAndKeepsOneChannelPerId) {
  auto sink = std::make_shared<RecordingSink>();
  ChannelRegistry registry(sink);
  // The second argument is the list of ids the call referenced; 3 is not in it, so no channel is
  // made.
  EXPECT_EQ(registry.resolve(3, {1, 2}), nullptr);
  auto first = registry.resolve(1, {1, 2});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(registry.resolve(1, {1}), first) << "the same live channel for every call that names it";
  ASSERT_TRUE(first->send("1"));
  first.reset();
  // The registry must not keep a channel alive by itself: once first lets go, the same id gets a
  // new channel whose numbering starts at 0.
  auto again = registry.resolve(1, {1});
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->send("2"));
  EXPECT_EQ(parse_delivery(sink->scripts.back()).index, 0u) << "a channel made anew starts over";
}

// The injected script in a bare JavaScriptCore context. postMessage hands
// the test each posted text and a way to settle its promise.
class ShellBridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    // A bare context has no window, console or message handler. window is made the global object
    // itself, so names set on either are the same. Each posted text is parsed once, which leaves
    // its "args" field a string.
    run(R"js(
      globalThis.window = globalThis;
      globalThis.console = { error() {} };
      globalThis.posted = [];
      globalThis.pending = [];
      globalThis.log = [];
      window.webkit = { messageHandlers: { velmarind: { postMessage(text) {
        posted.push(JSON.parse(text));
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      } } } };
    )js");
    run(std::string(BRIDGE_SCRIPT));
  }
  void TearDown() override { g_object_unref(context_); }

  // The script's completion value as JSON, or "throws: <text>".
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    // The exception stays on the context until it is cleared, and would otherwise be reported
    // again by the next run. This path releases the value too.
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      std::string text = std::string("throws: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
      g_object_unref(value);
      return text;
    }
    // A value with no JSON form, such as undefined, gives a null pointer, which g_free accepts.
    gchar* text = jsc_value_to_json(value, 0);
    std::string result = text != nullptr ? text : "undefined";
    g_free(text);
    g_object_unref(value);
    return result;
  }
  json value(const std::string& code) {
    const std::string text = run(code);
    // With exceptions switched off, bad JSON gives a discarded value, so the failure can show the
    // code that ran and the text it gave.
    const json parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << code << " gave " << text;
    return parsed;
  }

  JSCContext* context_ = nullptr;
};

TEST_F(ShellBridgeScript, InvokePostsTheCallAndResolvesWithTheParsedReply) {
  run(R"js(
    window.__VELMARIND__.invoke("scan_paths", { paths: ["/a", "/b"] })
      .then((v) => log.push(["ok", v]), (e) => log.push(["error", e]));
  )js");
  EXPECT_EQ(value("posted"), json::parse(R"([{"call":"scan_paths","args":"{\"paths\":[\"/a\",\"/b\"]}"}])"));
  run(R"js(pending[0].resolve('{"ok":{"items":[],"rejected":[]}}');)js");
  // Read in a run of its own, because promise callbacks cannot fire until the script that settled
  // the promise has finished.
  EXPECT_EQ(value("log"), json::parse(R"([["ok",{"items":[],"rejected":[]}]])"));
}

TEST_F(ShellBridgeScript, InvokeRejectsWithTheErrorTextItself) {
  // The first call fails through an error reply, the second because the handler's own promise
  // rejects. typeof shows that the page gets a plain string both times, not an Error object.
  run(R"js(
    for (let i = 0; i < 2; ++i)
      window.__VELMARIND__.invoke("open_output_directory", {})
        .then((v) => log.push(["ok", v]), (e) => log.push([typeof e, e]));
    pending[0].resolve('{"error":"Todavía no hay una carpeta de destino para abrir"}');
    pending[1].reject(new Error("handler gone"));
  )js");
  EXPECT_EQ(value("log"), json::parse(R"([["string","Todavía no hay una carpeta de destino para abrir"],
                                          ["string","handler gone"]])"));
}

TEST_F(ShellBridgeScript, ChannelsTravelAsReferencesAndDeliverInIndexOrder) {
  run(R"js(
    globalThis.first = new window.__VELMARIND__.Channel((m) => log.push(["first", m]));
    globalThis.second = new window.__VELMARIND__.Channel((m) => log.push(["second", m]));
    window.__VELMARIND__.invoke("start_conversion", { request: {}, onEvent: first });
  )js");
  // The id is spliced in as the script reports it, so the check does not depend on how ids are
  // numbered.
  EXPECT_EQ(value("posted[0].args"), "{\"request\":{},\"onEvent\":\"__CHANNEL__:" + run("first.id") + "\"}");
  EXPECT_EQ(value("posted[0].channels"), json::parse("[" + run("first.id") + "]")) << "the call lists its real channels";
  EXPECT_NE(run("first.id"), run("second.id"));
  run(R"js(window.__VELMARIND__.invoke("start_conversion", { request: {}, onEvent: "__CHANNEL__:" + first.id });)js");
  EXPECT_FALSE(value("posted[1]").contains("channels")) << "a string that looks like a channel is none";
  // Index 2 and then 1 arrive before 0, so both wait. The second channel counts for itself and is
  // not held up by the first.
  run(R"js(
    const native = window.__VELMARIND_NATIVE__;
    native.deliver(first.id, 2, { event: "finished" });
    native.deliver(second.id, 0, "other run");
    native.deliver(first.id, 1, { event: "progress" });
  )js");
  EXPECT_EQ(value("log"), json::parse(R"([["second","other run"]])")) << "held back until index 0 arrives";
  // Index 0 releases the waiting 1 and 2 at once, so the later delivery with index 1 is already
  // past and is dropped. The full name is used because a second top-level const native in the same
  // context would be a redeclaration error.
  run(R"js(
    window.__VELMARIND_NATIVE__.deliver(first.id, 0, { event: "started" });
    window.__VELMARIND_NATIVE__.deliver(first.id, 1, "duplicate");
  )js");
  EXPECT_EQ(value("log"), json::parse(R"([["second","other run"],["first",{"event":"started"}],
                                          ["first",{"event":"progress"}],["first",{"event":"finished"}]])"));
}

TEST_F(ShellBridgeScript, SeveralMessagesOfAChannelInOneScriptKeepTheirOrder) {
  run(R"js(globalThis.c = new window.__VELMARIND__.Channel((m) => log.push(m));)js");
  // Uses the literal id 1, which c has as the first channel made in a fresh context. The second
  // argument is the index of the first message, so these two are 2 and 3, and the next script
  // supplies 0 and 1.
  run(channel_messages_script(1, 2, {R"({"n":2})", "3"}));
  EXPECT_EQ(value("log"), json::parse("[]")) << "held back until index 0 arrives";
  run(channel_messages_script(1, 0, {"0", R"("one")"}));
  EXPECT_EQ(value("log"), json::parse(R"([0,"one",{"n":2},3])"));
}

TEST_F(ShellBridgeScript, AChannelEndsAfterItsLastMessage) {
  // The end arrives first and says that there are two messages, so it takes effect only after 0
  // and 1 have been handled. The handler throws on 0, and 1 must still be delivered; index 2 comes
  // after the end and is dropped.
  run(R"js(
    globalThis.c = new window.__VELMARIND__.Channel((m) => { log.push(m); if (m === 0) throw new Error("x"); });
    const native = window.__VELMARIND_NATIVE__;
    native.end(c.id, 2);
    native.deliver(c.id, 1, 1);
    native.deliver(c.id, 0, 0);
    native.deliver(c.id, 2, "late");
  )js");
  EXPECT_EQ(value("log"), json::parse("[0,1]")) << "a throwing handler does not stop the channel; nothing after the end";
  // The constructor refuses a handler that is not a function.
  EXPECT_EQ(run("new window.__VELMARIND__.Channel(1)").substr(0, 7), "throws:");
}

TEST_F(ShellBridgeScript, ListenSubscribesAndTheUnsubscribeStopsDelivery) {
  // The reply's 7 becomes the subscription id, and listen resolves with the function that ends
  // that subscription.
  run(R"js(
    globalThis.stop = null;
    window.__VELMARIND__.listen("drag-drop", (e) => log.push(e)).then((s) => { stop = s; });
    pending[0].resolve('{"ok":7}');
  )js");
  EXPECT_EQ(value("posted[0]"), json::parse(R"({"call":"event:listen","args":"{\"event\":\"drag-drop\"}"})"));
  // Id 8 has no subscriber and is ignored. After stop() the same holds for 7, and the native side
  // is told through an event:unlisten call that carries the id.
  run(R"js(
    window.__VELMARIND_NATIVE__.emit(7, { type: "drop", paths: ["/home/ana/foto.heic"], position: { x: 3, y: 4 } });
    window.__VELMARIND_NATIVE__.emit(8, { type: "leave" });
    stop();
    window.__VELMARIND_NATIVE__.emit(7, { type: "leave" });
  )js");
  EXPECT_EQ(value("log"), json::parse(R"([{"type":"drop","paths":["/home/ana/foto.heic"],"position":{"x":3,"y":4}}])"));
  EXPECT_EQ(value("posted[1]"), json::parse(R"({"call":"event:unlisten","args":"{\"event\":\"drag-drop\",\"id\":7}"})"));
}

TEST_F(ShellBridgeScript, DialogOptionsAreSentAsBooleans) {
  // An option left out is sent as false and the number 1 as true, so both fields are present as
  // real booleans whatever the page passes.
  run(R"js(
    window.__VELMARIND__.dialog.open({ multiple: true });
    window.__VELMARIND__.dialog.open({ directory: 1 });
  )js");
  EXPECT_EQ(value("posted.map((p) => p.args)"),
            json::parse(R"(["{\"multiple\":true,\"directory\":false}","{\"multiple\":false,\"directory\":true}"])"));
}

TEST_F(ShellBridgeScript, TheGlobalObjectCannotBeReplacedOrInjectedTwice) {
  // Outside strict mode an assignment to a read-only property is ignored without an error, so the
  // checks look at whether the functions are still there.
  run("window.__VELMARIND__ = 5; window.__VELMARIND_NATIVE__ = 5;");
  EXPECT_EQ(run("typeof window.__VELMARIND__.invoke"), "\"function\"");
  EXPECT_EQ(run("typeof window.__VELMARIND_NATIVE__.deliver"), "\"function\"");
  // A second injection into the same context must run through without throwing.
  EXPECT_EQ(run(std::string(BRIDGE_SCRIPT)).substr(0, 7) == "throws:", false);
}

}  // namespace
}  // namespace velmarind::shell
