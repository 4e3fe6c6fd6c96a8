// The real window under a private Xvfb, in this process: the built-in page,
// calls through window.__VELMARIND__ with a command handler of the test's
// own, channels, the permission table, navigation, the open dialog and a
// real file drag from another window.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/application_context.hpp"
#include "shell/gtk_shell.hpp"
#include "support/page_script.hpp"
#include "support/temp_dir.hpp"
#include "support/display_suite.hpp"

namespace velmarind::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testing::in_page;
using testing::wait_until;

// invoke() in the page: {"ok": value} or {"error": text}.
json invoke(WebKitWebView* view, const std::string& command, const std::string& args_js) {
  // The command is quoted through JSON, while args_js is pasted in as it stands and may be any
  // JavaScript expression. A rejected call is caught inside the page, so an error in the result
  // means that the script itself failed.
  const auto result = in_page(view, "try { return { ok: await window.__VELMARIND__.invoke(" + json(command).dump() +
                                        ", " + args_js + ") }; } catch (e) { return { error: e }; }");
  EXPECT_TRUE(result) << result.error();
  // A failed script gives JSON null, which lets the caller's comparison fail instead of reading a
  // value that is not there.
  return result ? *result : json();
}

// The home and the display last for the whole suite, while each test gets a window of its own.
// Commands that the page calls come back to handle(), and the threads started there are kept in
// workers_ until TearDown.
class ShellWindow : public testing::DisplaySuite {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    // Done before the display suite starts, so that what starts there already finds the private
    // home.
    testing::use_private_desktop_home(home_->path());
    DisplaySuite::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    // The reverse of the set-up order: the home goes last, once the display suite has finished
    // with it.
    DisplaySuite::TearDownTestSuite();
    delete home_;
  }

  void SetUp() override {
    GtkShellBuilder builder;
    builder.install_dialog_service(std::make_shared<app::RememberedFolder>());
    // The handler keeps a bare pointer to the fixture. That holds because TearDown destroys the
    // shell while the fixture is still alive.
    builder.register_command_handler([this](app::CommandCall call) { return handle(std::move(call)); });
    auto shell = builder.build_window(config::build_application_context(config::ASSET_TABLE, config::APP_ICON_PNG));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    shell_->present();
    // A view that has not begun to load is not loading either, so the address is checked as well.
    ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view()) && webkit_web_view_get_uri(view()); }));
    // A finished load does not mean that the page has drawn. The script waits until the root
    // element has children, and only then do the tests start.
    const auto ready = in_page(view(), R"js(
      while (!document.getElementById("root") || document.getElementById("root").childElementCount === 0)
        await new Promise((r) => setTimeout(r, 20));
      return true;)js");
    ASSERT_TRUE(ready && *ready == true) << "the page drew itself";
  }

  void TearDown() override {
    // Workers hold reply functions and channels, so they are joined before the shell goes away.
    // None can then answer into a window that is being destroyed.
    for (auto& worker : workers_) worker.join();
    shell_.reset();
    // Lets pending clean-up run without blocking. The limit of 1000 rounds keeps a source that is
    // constantly ready from holding up the test.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  WebKitWebView* view() const { return shell_->web_view(); }

  // The test's own command table.
  bool handle(app::CommandCall call) {
    // The arguments are written out once as text: "echo" returns that text unchanged, and the
    // other commands read their values from the parsed copy.
    const std::string arguments = platform::write_json(call.arguments);
    const json args = json::parse(arguments);
    if (call.name == "echo") {
      call.reply(arguments);
    } else if (call.name == "fail") {
      call.reply(std::unexpected(std::string("La carpeta de destino ya no existe: /tmp/ñandú")));
    } else if (call.name == "later") {
      // The reply function is copied into the thread, because the call itself is gone once
      // handle() returns. The answer thus comes from outside the main thread.
      workers_.emplace_back([reply = call.reply] { reply("\"from a worker\""); });
    } else if (call.name == "large") {
      call.reply(large_answer());
    } else if (call.name == "quiet") {
      // Taken over and dropped unanswered.
    } else if (call.name == "throws") {
      // Nothing here catches this. The shell has to turn it into an error answer, which the test
      // on command answers checks.
      throw std::runtime_error("sin memoria");
    } else if (call.name == "stream") {
      // The page passes a channel as text, a fixed prefix followed by a number. Cutting off the
      // prefix leaves the number that resolve_channel expects.
      const std::string reference = args["onEvent"];
      auto channel = call.resolve_channel(std::stoull(reference.substr(app::CHANNEL_REFERENCE_PREFIX.size())));
      if (!channel) {
        call.reply(std::unexpected(std::string("no channel")));
        // True means that the command was taken, even though its answer is an error.
        return true;
      }
      const int count = args["count"];
      // The channel, count and reply are copied, since this thread outlives the call to handle().
      workers_.emplace_back([channel, count, reply = call.reply] {
        std::vector<std::thread> senders;
        // Two threads share the work: a count of 400 gives 200 messages each, numbered 0 to 199
        // and marked with the thread. Odd counts would send one message fewer than asked for.
        for (int t = 0; t < 2; ++t) {
          senders.emplace_back([&, t] {
            for (int i = 0; i < count / 2; ++i) (void)channel->send(json{{"t", t}, {"i", i}}.dump());
          });
        }
        // The senders use this lambda's variables by reference, so they must end before it does.
        // It also means that the answer is given only after the last send.
        for (auto& sender : senders) sender.join();
        reply("null");
      });
    } else {
      // False tells the shell that no such command exists, which it reports to the page with the
      // command's name.
      return false;
    }
    return true;
  }

  // Several fetched pieces, with text that is not ASCII on every side of their cuts.
  static std::string large_answer() {
    // The items come to more than three million bytes. Accented letters take two bytes each and
    // every path holds escaped quotes, so a cut at the wrong byte or a lost escape would show.
    std::string text = "{\"items\":[";
    for (int i = 0; i < 60000; ++i) {
      if (i > 0) text += ',';
      text += "{\"path\":\"/tmp/\u00e1rbol/canci\u00f3n \\\"" + std::to_string(i) + "\\\".flac\",\"n\":" + std::to_string(i) + "}";
    }
    text += "]}";
    return text;
  }

  // A pointer, because the folder is made and deleted at fixed points of the suite and not with
  // each fixture.
  static testing::TempDir* home_;
  std::unique_ptr<GtkShell> shell_;
  std::vector<std::thread> workers_;
};

testing::TempDir* ShellWindow::home_ = nullptr;

// A large answer reaches the page as the value it is, by way of response
// bodies the page fetches once each.
TEST_F(ShellWindow, ALargeAnswerReachesThePageWhole) {
  const auto seen = in_page(view(), R"js(
    const value = await window.__VELMARIND__.invoke("large", {});
    return { text: JSON.stringify(value), last: value.items[59999].path };)js");
  ASSERT_TRUE(seen) << seen.error();
  // Compared as parsed values, so spacing and key order do not matter. EXPECT_TRUE keeps a failure
  // from printing megabytes of JSON.
  EXPECT_TRUE(json::parse((*seen)["text"].get<std::string>()) == json::parse(large_answer())) << "the same value";
  EXPECT_EQ((*seen)["last"], "/tmp/\u00e1rbol/canci\u00f3n \"59999\".flac");
  // Posts to the handler directly, around invoke(), to see the raw reply: a list of addresses
  // under "fetch" in place of the value. After all pieces are read, each address is fetched a
  // second time, which must fail.
  const auto again = in_page(view(), R"js(
    const reply = await window.webkit.messageHandlers.velmarind.postMessage(JSON.stringify({ call: "large", args: "{}" }));
    const addresses = JSON.parse(reply).fetch;
    const texts = await Promise.all(addresses.map((address) => fetch(address).then((r) => r.text())));
    const twice = await Promise.all(addresses.map((address) => fetch(address).then(() => "served twice", () => "served once")));
    return { pieces: addresses.length, whole: texts.join(""), twice: [...new Set(twice)] };)js");
  ASSERT_TRUE(again) << again.error();
  // At least three pieces, so that one of them has a cut at both ends.
  EXPECT_GT((*again)["pieces"], 2);
  // Each piece is decoded as text on its own before joining. A letter such as "ó" split between
  // two pieces would turn into replacement characters, so this also requires cuts that fall
  // between characters.
  EXPECT_EQ((*again)["whole"], large_answer()) << "the pieces joined are the answer as written";
  // The set folds equal outcomes together, so a single "served once" means that no address
  // answered twice.
  EXPECT_EQ((*again)["twice"], json::parse(R"(["served once"])"));
}

TEST_F(ShellWindow, OpensWithItsTitleSizeIconAndTheBuiltInPage) {
  EXPECT_STREQ(gtk_window_get_title(shell_->window()), "Velmarind");
  // The size settles only after the window system and GTK have exchanged events, so the width is
  // awaited before the exact checks.
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view())) == 880; }));
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view())), 880);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view())), 640);
  EXPECT_TRUE(gtk_window_get_resizable(shell_->window()));
  // The icon is borrowed from the window and must not be released here.
  GdkPixbuf* icon = gtk_window_get_icon(shell_->window());
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);

  EXPECT_STREQ(webkit_web_view_get_uri(view()), "velmarind://app/index.html");
  const auto page = in_page(view(), R"js(
    return { title: document.title, lang: document.documentElement.lang,
             producto: document.documentElement.dataset.producto,
             script: [...document.scripts].map((s) => s.type), origin: location.origin };)js");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["title"], "Velmarind");
  EXPECT_EQ((*page)["lang"], "es-AR");
  EXPECT_EQ((*page)["producto"], "velmarind");
  // Exactly one script, and it is a module.
  EXPECT_EQ((*page)["script"], json::parse(R"(["module"])"));
}

TEST_F(ShellWindow, CannotBeMadeSmallerThanItsMinimum) {
  gtk_window_resize(shell_->window(), 300, 200);
  // Waits for any change from the opening width; the next lines then show that 300 by 200 was
  // raised to 640 by 520.
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view())) != 880; }));
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view())), 640);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view())), 520);
  gtk_window_resize(shell_->window(), 1200, 900);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view())) == 1200; }))
      << "no upper limit";
}

TEST_F(ShellWindow, CommandsAnswerThroughThePagesGlobalObject) {
  // The arguments go in with "b" before "a". The comparison ignores key order, so this checks the
  // values and their nesting.
  EXPECT_EQ(invoke(view(), "echo", R"({ b: [1, "dos"], a: { c: null } })"),
            json::parse(R"({"ok":{"b":[1,"dos"],"a":{"c":null}}})"));
  EXPECT_EQ(invoke(view(), "fail", "{}"), json::parse(R"({"error":"La carpeta de destino ya no existe: /tmp/ñandú"})"))
      << "the error text reaches the page unchanged";
  EXPECT_EQ(invoke(view(), "later", "{}"), json::parse(R"({"ok":"from a worker"})"));
  // Names are matched by case: "Echo" is not "echo", so handle() returns false.
  EXPECT_EQ(invoke(view(), "Echo", "{}"), json::parse(R"({"error":"El comando Echo no existe."})"));
  // The command is taken but its reply is dropped unused. The page still gets an error, so its
  // promise does not stay pending.
  EXPECT_EQ(invoke(view(), "quiet", "{}"), json::parse(R"({"error":"El comando terminó sin responder."})"));
  EXPECT_EQ(invoke(view(), "throws", "{}"), json::parse(R"({"error":"El comando throws falló: sin memoria"})"));
}

// The value of "last" looks like a channel reference but is ordinary text, and must come back as
// text.
TEST_F(ShellWindow, LargeAndHostileCallsAreAnswered) {
  // Large enough to be read away from the main loop; the answer comes back all the same.
  const auto large = in_page(view(), R"js(
    const rows = Array.from({ length: 20000 }, (_, i) => ({ id: "item-" + i, path: "/fotos/ñandú " + i + ".heic" }));
    const reply = await window.__VELMARIND__.invoke("echo", { rows, last: "__CHANNEL__:3" });
    return [reply.rows.length, reply.rows[19999].path, reply.last];)js");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(*large, json::parse(R"([20000, "/fotos/ñandú 19999.heic", "__CHANNEL__:3"])"));

  // Posted as text straight to the handler, as a hostile script would.
  const auto nested = in_page(view(), R"js(
    const post = (args) => window.webkit.messageHandlers.velmarind.postMessage(JSON.stringify({ call: "echo", args }));
    const deepest = JSON.parse(await post('{"v":' + "[".repeat(127) + "]".repeat(127) + "}"));
    return ["ok" in deepest ? "ok" : deepest.error,
            JSON.parse(await post('{"deep":' + "[".repeat(100000) + "]".repeat(100000) + "}")).error,
            JSON.parse(await post('{"open":' + "[".repeat(100000))).error];)js");
  ASSERT_TRUE(nested) << nested.error();
  // 127 arrays inside the outer object make 128 levels, which are still accepted. The second text
  // is well formed but has 100001 levels; the third is never closed. Both are refused with the
  // same message.
  EXPECT_EQ(*nested, json::parse(R"(["ok", "Los argumentos de echo no son un objeto JSON.",
                                     "Los argumentos de echo no son un objeto JSON."])"))
      << "nesting beyond the readers' limit is refused with an answer, not a crash";
}

TEST_F(ShellWindow, ChannelMessagesReachTheHandlerOnceAndInOrder) {
  // After the 400th message the script waits another 50 ms, so that a message delivered twice
  // would still be counted and break the size check.
  const auto received = in_page(view(), R"js(
    const got = [];
    const channel = new window.__VELMARIND__.Channel((m) => got.push(m));
    await window.__VELMARIND__.invoke("stream", { onEvent: channel, count: 400 });
    while (got.length < 400) await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => setTimeout(r, 50));
    return got;)js");
  ASSERT_TRUE(received) << received.error();
  ASSERT_EQ(received->size(), 400u);
  // Order holds within each sending thread, not between the two. Starting at -1 makes the first
  // number expected from each thread 0; after {"t":1,"i":0} the next with t 1 must have i 1,
  // however many with t 0 come in between.
  int last[2] = {-1, -1};
  for (const auto& message : *received) {
    const int t = message["t"];
    EXPECT_EQ(message["i"], last[t] + 1);
    last[t] = message["i"];
  }
}

// These names are unknown to handle() too, yet the texts differ from "no existe": the refusal
// comes from the permission check and not from a missing command.
TEST_F(ShellWindow, ServicesOutsideThePermissionsAreRefused) {
  EXPECT_EQ(invoke(view(), "window:close", "{}"), json::parse(R"({"error":"La página no tiene permiso para window:close."})"));
  EXPECT_EQ(invoke(view(), "opener:open-path", R"({ path: "/" })"),
            json::parse(R"({"error":"La página no tiene permiso para opener:open-path."})"));
  EXPECT_EQ(invoke(view(), "window:set-size", R"({ width: 10, height: 10 })")["error"],
            "La página no tiene permiso para window:set-size.");
  EXPECT_EQ(invoke(view(), "window:title", "{}"), json::parse(R"({"error":"La operación window:title no está disponible."})"))
      << "granted, but not offered by this shell";
  EXPECT_EQ(invoke(view(), "event:listen", R"({ event: "close-requested" })")["error"],
            "El evento \"close-requested\" no existe.");
  // The event name is quoted back in its JSON form, so a number appears without quotes where the
  // text above has them.
  EXPECT_EQ(invoke(view(), "event:listen", R"({ event: 5 })")["error"], "El evento 5 no existe.");
  // Ending a subscription that does not exist is no error.
  EXPECT_EQ(invoke(view(), "event:unlisten", R"({ id: "x" })"), json::parse(R"({"ok":null})"));
  // The refused close must also have had no effect: the window is still there and visible.
  ASSERT_NE(shell_->window(), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell_->window())));
}

// A server on 127.0.0.1 that only counts the connections made to it.
class CountingServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // thread starts last, when the sockets and the port are ready.
  CountingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("no local server");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Waits without a time limit on both the listener and the stop pipe, so the thread sleeps
        // until there is a connection or the destructor writes its byte.
        pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          // Counted on accepting, before anything is read: even a connection that sends no request
          // is noticed.
          ++connections_;
          ::close(connection);
        }
      }
    });
  }
  ~CountingServer() {
    (void)::write(stop_[1], "x", 1);
    // The descriptors are closed only after the thread has ended, as it would otherwise poll
    // closed ones.
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  // Written by the server's thread and read by the test's.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(ShellWindow, ThePageReachesNothingOutsideItsOwnAddress) {
  CountingServer server;
  // Starts with "//" so that the script can put either "http:" or "ws:" in front.
  const std::string base = "//127.0.0.1:" + std::to_string(server.port()) + "/";
  // Each attempt settles as "loaded" or "refused" and never rejects, so one failure does not cut
  // the others short. The listener also collects the text of each policy that blocked something,
  // with repeats folded together.
  const auto outcomes = in_page(view(), "const base = " + json(base).dump() + ";" + R"js(
    const policies = new Set();
    document.addEventListener("securitypolicyviolation", (e) => policies.add(e.originalPolicy));
    const loaded = (make) => new Promise((resolve) => {
      try { make(() => resolve("loaded"), () => resolve("refused")); } catch (error) { resolve("refused"); }
    });
    const element = (tag, attribute, url, extra = {}) => loaded((ok, refused) => {
      const node = Object.assign(document.createElement(tag), extra);
      node.onload = ok;
      node.onerror = refused;
      node[attribute] = url;
      document.head.appendChild(node);
    });
    const outcomes = await Promise.all([
      fetch("http:" + base + "fetch").then(() => "loaded", () => "refused"),
      loaded((ok, refused) => {
        const request = new XMLHttpRequest();
        request.open("GET", "http:" + base + "xhr");
        request.onload = ok;
        request.onerror = refused;
        request.send();
      }),
      loaded((ok, refused) => { const image = new Image(); image.onload = ok; image.onerror = refused; image.src = "http:" + base + "img"; }),
      loaded((ok, refused) => { const socket = new WebSocket("ws:" + base + "ws"); socket.onopen = ok; socket.onerror = refused; }),
      loaded((ok, refused) => {
        const events = new EventSource("http:" + base + "events");
        events.onopen = ok;
        events.onerror = () => { events.close(); refused(); };
      }),
      element("link", "href", "http:" + base + "style.css", { rel: "stylesheet" }),
      element("script", "src", "http:" + base + "script.js"),
    ]);
    // A refused frame still ends with a load event (of an empty document).
    document.body.appendChild(Object.assign(document.createElement("iframe"), { src: "http:" + base + "frame" }));
    navigator.sendBeacon("http:" + base + "beacon", "x");
    new FontFace("Remota", "url(http:" + base + "font.woff2)").load().catch(() => {});
    // What is sent without any answer to wait for gets a moment to arrive.
    await new Promise((r) => setTimeout(r, 500));
    return { outcomes, policies: [...policies] };)js");
  ASSERT_TRUE(outcomes) << outcomes.error();
  // The count covers the frame, the beacon and the font too, which have no entry among the
  // outcomes.
  EXPECT_EQ(server.connections(), 0) << outcomes->dump();
  for (const auto& outcome : (*outcomes)["outcomes"]) EXPECT_EQ(outcome, "refused") << outcomes->dump();
  const auto context = config::build_application_context(config::ASSET_TABLE, config::APP_ICON_PNG);
  // One entry only, equal to the configured policy: a refusal under some other policy would add a
  // second. The context is built again from the same inputs as in SetUp.
  EXPECT_EQ((*outcomes)["policies"], json::array({std::string(*context.security.content_security_policy)}))
      << "the page's own policy refused them first";

  // The server itself answers whoever else asks.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without this probe, a count of zero could also mean that the server was deaf.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
  // The server's thread raises the count a little after connect returns, hence the wait.
  EXPECT_TRUE(wait_until([&] { return server.connections() == 1; }));
}

TEST_F(ShellWindow, NavigationAwayFromTheBuiltInPageIsRefused) {
  // The script itself is part of the proof: had either address replaced the page, its later lines
  // could not have run and returned a value. A blocked window.open gives null, so "opened" is true
  // when no window came up.
  const auto stayed = in_page(view(), R"js(
    const opened = window.open("velmarind://app/index.html");
    location.href = "file:///etc/hostname";
    await new Promise((r) => setTimeout(r, 300));
    location.href = "https://example.invalid/";
    await new Promise((r) => setTimeout(r, 300));
    return { opened: opened === null, href: location.href };)js");
  ASSERT_TRUE(stayed) << stayed.error();
  EXPECT_EQ(*stayed, json::parse(R"({"opened":true,"href":"velmarind://app/index.html"})"));
  // Asked of WebKit as well, not just of the page.
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "velmarind://app/index.html");
}

// Declared here because the zoom test uses it before its definition further down.
bool pointer_gesture(const std::string& steps);

TEST_F(ShellWindow, ZoomShortcutsLeaveThePageAsItIs) {
  // Keys go to the focused widget, so the page needs the focus before xdotool types.
  gtk_widget_grab_focus(GTK_WIDGET(view()));
  ASSERT_TRUE(in_page(view(), R"js(
    window.__keys = [];
    addEventListener("keydown", (e) => { if (e.ctrlKey) window.__keys.push(e.key); });
    return 1;)js"));
  // Covers both ways to zoom: the keys with Ctrl held, then three turns of the wheel with Ctrl,
  // which X reports as button 4.
  ASSERT_TRUE(pointer_gesture("mousemove 400 300 sleep 0.2 key ctrl+plus ctrl+equal ctrl+minus ctrl+plus sleep 0.2 "
                              "keydown ctrl click 4 click 4 click 4 keyup ctrl sleep 0.3"));
  const auto zoom = in_page(view(), "return [window.devicePixelRatio, window.innerWidth, window.__keys.length];");
  ASSERT_TRUE(zoom) << zoom.error();
  EXPECT_EQ(webkit_web_view_get_zoom_level(view()), 1.0);
  EXPECT_EQ((*zoom)[0], 1);
  // A page zoom would change the width in CSS pixels: at double size, 880 would become 440.
  EXPECT_EQ((*zoom)[1], 880);
  // A lower bound, as presses of Ctrl itself can be recorded along with the four shortcuts.
  EXPECT_GE((*zoom)[2].get<int>(), 4) << "the shortcuts did reach the page";
}

GtkFileChooser* wait_for_file_dialog() {
  GtkFileChooser* found = nullptr;
  // Looks again on each round while the main loop runs, since the dialog is created some time
  // after the page asks. Null if it does not appear before the wait ends.
  wait_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        found = GTK_FILE_CHOOSER(item->data);
      }
    }
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

TEST_F(ShellWindow, OpenDialogGivesAFolderAFileListOrNothing) {
  testing::TempDir picked;
  const auto folder = picked.path() / "Fotos del viaje";
  const auto first = picked.write("Fotos del viaje/a.png", "a");
  const auto second = picked.write("Fotos del viaje/b.png", "b");

  // The promise is stored, not awaited: it settles only when the dialog is answered, which this
  // same test does further down. Awaiting it here would wait for something that cannot happen yet.
  ASSERT_TRUE(in_page(view(), "window.__picked = window.__VELMARIND__.dialog.open({ directory: true }); return 1;"));
  GtkFileChooser* dialog = wait_for_file_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(dialog));
  gtk_file_chooser_set_current_folder(dialog, folder.c_str());
  // The folder change is asynchronous, so the dialog is accepted only once it reports the new
  // folder.
  ASSERT_TRUE(wait_until([&] {
    gchar* current = gtk_file_chooser_get_current_folder(dialog);
    const bool there = current != nullptr && folder == current;
    g_free(current);
    return there;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(in_page(view(), "return await window.__picked;").value(), json(folder.string()));

  ASSERT_TRUE(in_page(view(), "window.__picked = window.__VELMARIND__.dialog.open({ multiple: true }); return 1;"));
  dialog = wait_for_file_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(dialog));
  // The folder holds just the two files; the chooser selects once it has loaded them.
  gtk_file_chooser_set_current_folder(dialog, folder.c_str());
  // Selecting has no lasting effect on files not loaded yet, so it is repeated until both are
  // chosen. The returned names are owned here and freed with the list on every round.
  ASSERT_TRUE(wait_until([&] {
    gtk_file_chooser_select_all(dialog);
    GSList* chosen = gtk_file_chooser_get_filenames(dialog);
    const bool both = g_slist_length(chosen) == 2;
    g_slist_free_full(chosen, g_free);
    return both;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto files = in_page(view(), "return await window.__picked;").value();
  // The order of the chosen files is not fixed, so they are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, json({first.string(), second.string()}));

  ASSERT_TRUE(in_page(view(), "window.__picked = window.__VELMARIND__.dialog.open({ multiple: true }); return 1;"));
  dialog = wait_for_file_dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // A default JSON value is null.
  EXPECT_EQ(in_page(view(), "return await window.__picked;").value(), json()) << "cancelled: null";
}

// A second window of this process offers files as text/uri-list, as a file
// manager does; xdotool moves the real pointer from it onto the page.
class DragSource {
 public:
  // At 1000,100 with a size of 200 by 150, its middle is 1100,175, the point where TO_THE_PAGE
  // presses the button. It lies to the right of the 880 pixel wide page.
  explicit DragSource(std::vector<std::string> uris) : uris_(std::move(uris)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window_), 1000, 100);
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 150);
    // An event box receives button presses, which a drag needs in order to start.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1,
                        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
                       auto& offered = static_cast<DragSource*>(self)->uris_;
                       // GTK expects an array of C strings ended by null. The pointers lead into
                       // uris_, so that member must stay unchanged while the array is in use.
                       std::vector<gchar*> list;
                       for (auto& uri : offered) list.push_back(uri.data());
                       list.push_back(nullptr);
                       gtk_selection_data_set_uris(data, list.data());
                     }),
                     this);
    gtk_widget_show_all(window_);
    // A press before the window is on screen would land on nothing.
    wait_until([&] { return gtk_widget_get_mapped(window_); });
  }
  // Takes the signal handler along with the widget, so it cannot be called with a pointer to a
  // destroyed object.
  ~DragSource() { gtk_widget_destroy(window_); }

 private:
  GtkWidget* window_;
  std::vector<std::string> uris_;
};

// Runs xdotool with the given steps while the main loop keeps running.
bool pointer_gesture(const std::string& steps) {
  // The exit callback fills this in and the wait at the end reads it. Both run on the main loop's
  // thread, so no lock is needed.
  struct Run {
    bool done = false;
    int status = -1;
  } run;
  std::vector<std::string> args{"xdotool"};
  // Splits at spaces only: "sleep 0.2" becomes two arguments, and quoting is not understood.
  std::istringstream words(steps);
  for (std::string word; words >> word;) args.push_back(word);
  // Pointers are taken in a second loop, once args is complete. Growing the vector afterwards
  // could move its strings and leave them dangling.
  std::vector<gchar*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  // The child must not be reaped by GLib itself, or the watch below could not learn its exit
  // status. The main loop has to run meanwhile because both ends of a drag live in this process.
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                     nullptr)) {
    return false;
  }
  g_child_watch_add(
      pid,
      [](GPid child, gint status, gpointer data) {
        auto& out = *static_cast<Run*>(data);
        out.status = status;
        out.done = true;
        g_spawn_close_pid(child);
      },
      &run);
  // True only if xdotool ended in time and with status 0.
  return wait_until([&] { return run.done; }) && run.status == 0;
}

std::string uri_of(const fs::path& path) {
  // Needs an absolute path. Spaces and bytes outside ASCII are percent-encoded: "foto uno.png"
  // ends in "foto%20uno.png".
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri;
  g_free(uri);
  return text;
}

// Presses on the source window, moves a little so that GTK takes it for a drag, then crosses to
// the page in steps. The pauses give each side time to react. It ends at 420,320 with the button
// still down, so the caller adds the release or further moves.
constexpr const char* TO_THE_PAGE =
    "mousemove 1100 175 sleep 0.3 mousedown 1 sleep 0.2 mousemove 1110 180 sleep 0.2 mousemove 1060 190 sleep 0.2 "
    "mousemove 700 300 sleep 0.3 mousemove 400 300 sleep 0.3 mousemove 410 310 sleep 0.3 mousemove 420 320 sleep 0.3 ";

TEST_F(ShellWindow, FilesDroppedFromAnotherWindowReachTheListenerWithFullPaths) {
  testing::TempDir files;
  const auto photo = files.write("foto uno.png", "x");
  const auto song = files.write("ñandú.flac", "y");
  const auto folder = files.path() / "carpeta";
  fs::create_directories(folder);
  // The order given here is the order in which the paths must arrive.
  DragSource source({uri_of(photo), uri_of(song), uri_of(folder)});

  ASSERT_TRUE(in_page(view(), R"js(
    window.__drops = [];
    window.__stopDrops = await window.__VELMARIND__.listen("drag-drop", (e) => window.__drops.push(e));
    return 1;)js"));
  ASSERT_TRUE(pointer_gesture(std::string(TO_THE_PAGE) + "mouseup 1"));
  // After the drop it waits 200 ms more, so that a stray event following it would end up last and
  // fail the check on the final type.
  const auto events = in_page(view(), R"js(
    while (!window.__drops.some((e) => e.type === "drop")) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 200));
    return window.__drops;)js");
  ASSERT_TRUE(events) << events.error();
  ASSERT_GE(events->size(), 2u);
  const json expected_paths = {photo.string(), song.string(), folder.string()};
  EXPECT_EQ(events->front()["type"], "enter");
  EXPECT_EQ(events->front()["paths"], expected_paths);
  EXPECT_TRUE(events->front().contains("position"));
  EXPECT_EQ(events->back()["type"], "drop");
  EXPECT_EQ(events->back()["paths"], expected_paths);
  // Equal to the pointer's last position on the screen, 420,320, which means that the page's
  // corner lies at the screen's origin.
  EXPECT_EQ(events->back()["position"], json::parse(R"({"x":420,"y":320})"));
  // Everything between the first and the last must be "over". Of five events this checks numbers
  // 1, 2 and 3; with just two it checks nothing.
  for (std::size_t i = 1; i + 1 < events->size(); ++i) {
    EXPECT_EQ((*events)[i]["type"], "over") << (*events)[i].dump();
  }
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "velmarind://app/index.html") << "WebKit opened nothing";

  // After unsubscribing, another drop reaches nobody.
  ASSERT_TRUE(in_page(view(), "await window.__stopDrops(); window.__drops = []; return 1;"));
  ASSERT_TRUE(pointer_gesture(std::string(TO_THE_PAGE) + "mouseup 1"));
  EXPECT_EQ(in_page(view(), "await new Promise((r) => setTimeout(r, 300)); return window.__drops;").value(),
            json::array());
}

TEST_F(ShellWindow, ADropWhosePathIsNotUtf8EndsWithLeaveAndNoDrop) {
  testing::TempDir files;
  // A file name on Linux is any run of bytes, so ff is allowed on disk although no UTF-8 text
  // contains it.
  const auto odd = files.write("foto\xff.png", "x");
  DragSource source({uri_of(odd)});
  ASSERT_TRUE(in_page(view(), R"js(
    window.__drops = [];
    await window.__VELMARIND__.listen("drag-drop", (e) => window.__drops.push(e));
    return 1;)js"));
  ASSERT_TRUE(pointer_gesture(std::string(TO_THE_PAGE) + "mouseup 1"));
  // Gives up after 150 rounds of 20 ms, about three seconds. A missing "leave" then fails the
  // checks below with the events that did come.
  const auto events = in_page(view(), R"js(
    for (let i = 0; i < 150 && !window.__drops.some((e) => e.type === "leave"); ++i)
      await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 200));
    return window.__drops.map((e) => e.type);)js");
  ASSERT_TRUE(events) << events.error();
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->back(), "leave") << events->dump();
  // The pointer did release over the page, so this shows that the drop was withheld and not merely
  // that none took place.
  EXPECT_EQ(std::ranges::count(*events, json("drop")), 0);
}

TEST_F(ShellWindow, ADragThatLeavesAgainEndsWithLeave) {
  testing::TempDir files;
  const auto photo = files.write("a.png", "x");
  DragSource source({uri_of(photo)});
  ASSERT_TRUE(in_page(view(), R"js(
    window.__drops = [];
    await window.__VELMARIND__.listen("drag-drop", (e) => window.__drops.push(e));
    return 1;)js"));
  // Goes on from the page back over the source window and releases there, so the page sees the
  // drag arrive and depart but no release.
  ASSERT_TRUE(pointer_gesture(std::string(TO_THE_PAGE) +
                              "mousemove 700 300 sleep 0.3 mousemove 1100 175 sleep 0.3 mousemove 1105 180 sleep 0.3 "
                              "mouseup 1"));
  const auto events = in_page(view(), R"js(
    while (!window.__drops.some((e) => e.type === "leave")) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 200));
    return window.__drops.map((e) => e.type);)js");
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(events->front(), "enter");
  EXPECT_EQ(events->back(), "leave");
  // The script waits 200 ms after "leave", which leaves time for a late "drop" to be seen here.
  EXPECT_EQ(std::ranges::count(*events, json("drop")), 0);
}

}  // namespace
}  // namespace velmarind::shell
