/*
 * Speaks the WebDriver protocol over plain sockets: http() makes one request on a new connection,
 * call() turns the reply into JSON or an error text, and the session's commands are built on
 * call(). start() runs the driver as a child process and gives an object that owns it. open() has
 * that driver launch the program and keeps a pointer to it, so the driver must outlive the session
 * and stay at its address.
 */
#include "support/webdriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <glib.h>

namespace velmarind::testing {

namespace {

using nlohmann::json;

// Binding to port 0 makes the system pick a free port, which getsockname reads back. The socket is
// closed before returning so that the driver can bind the number; 0 means that no port was
// obtained.
int free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Each chunk is a hexadecimal size line, the data and a line end. For "5\r\nhello\r\n0\r\n\r\n"
// the first round finds the line end at 1, takes 5 bytes from index 3 and removes 1 + 2 + 5 + 2 =
// 10; the size 0 then ends the loop.
std::string decode_chunked(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    if (size == 0) break;
    out += body.substr(line_end + 2, size);
    body.remove_prefix(std::min(body.size(), line_end + 2 + size + 2));
  }
  return out;
}

// One HTTP/1.1 exchange with the driver on the loopback address.
std::expected<std::pair<int, std::string>, std::string> http(int port, std::string_view method,
                                                             std::string_view path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each recv, not the whole exchange. After 180 silent seconds recv fails, and whatever
  // came so far is judged as the reply.
  timeval limit{.tv_sec = 180, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::unexpected("cannot connect to the driver");
  }
  // "Connection: close" asks the driver to end the stream after its reply, so the read loop below
  // needs no Content-Length.
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  // send may take only part of the request. MSG_NOSIGNAL turns a closed connection into an error
  // instead of a SIGPIPE, which would by default end the test process.
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::unexpected("cannot send to the driver");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[65536];
  while (true) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto header_end = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.") || header_end == std::string::npos) {
    return std::unexpected("no HTTP reply from the driver");
  }
  // In "HTTP/1.1 200 OK" the status starts at index 9, after the eight characters of the version
  // and a space.
  const int status = std::stoi(response.substr(9, 3));
  std::string headers = response.substr(0, header_end);
  for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string content = response.substr(header_end + 4);
  if (headers.find("transfer-encoding: chunked") != std::string::npos) {
    content = decode_chunked(content);
  }
  return std::pair{status, content};
}

}  // namespace

std::expected<WebDriver, std::string> WebDriver::start() {
  const int port = free_local_port();
  std::string port_arg = "--port=" + std::to_string(port);
  std::string program = "WebKitWebDriver";
  std::vector<char*> argv{program.data(), port_arg.data(), nullptr};
  // Ends with this test process, even one killed before its destructors run.
  const pid_t pid = ::fork();
  // The death signal is tied to the thread that forked, so start() belongs on a thread that
  // outlives the driver. _exit skips the exit handlers and buffered output copied from the parent.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  const int spawned = pid > 0 ? 0 : -1;
  if (spawned != 0) {
    return std::unexpected("cannot start WebKitWebDriver");
  }
  // Owns the process from here on: if the loop below runs out, its destructor ends and collects
  // the child. A failed exec shows only there too, as a driver that never answers.
  WebDriver driver(pid, port);
  // Bounded wait for the driver to listen, so a broken driver fails the test.
  for (int attempt = 0; attempt < 300; ++attempt) {
    // http() gives a value for any status, so any HTTP reply counts as ready. The pauses alone add
    // up to 300 x 100 ms, or 30 seconds.
    if (http(port, "GET", "/status", "")) {
      return driver;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected("WebKitWebDriver does not answer");
}

WebDriver::WebDriver(WebDriver&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_) {}

WebDriver::~WebDriver() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::expected<json, std::string> WebDriver::call(std::string_view method, std::string_view path,
                                                 const json& body) const {
  // WebDriver expects a JSON object in a POST, so a null body becomes "{}" there and stays empty
  // for other methods.
  auto reply = http(port_, method, path, body.is_null() ? std::string(method == "POST" ? "{}" : "") : body.dump());
  if (!reply) {
    return std::unexpected(reply.error());
  }
  const json parsed = json::parse(reply->second, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected("driver reply is not JSON: " + reply->second);
  }
  const json value = parsed.value("value", json());
  if (reply->first != 200) {
    return std::unexpected(value.is_object() ? value.value("error", std::string()) + ": " +
                                                   value.value("message", std::string())
                                             : parsed.dump());
  }
  return value;
}

std::expected<WebDriverSession, std::string> WebDriverSession::open(const WebDriver& driver,
                                                                    const std::string& program) {
  const json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
  auto reply = driver.call("POST", "/session", capabilities);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return WebDriverSession(&driver, reply->value("sessionId", std::string()));
}

WebDriverSession::WebDriverSession(WebDriverSession&& other) noexcept
    : driver_(std::exchange(other.driver_, nullptr)), id_(std::move(other.id_)) {}

WebDriverSession::~WebDriverSession() { close(); }

// The reply is ignored. Clearing driver_ makes a second call, or the destructor after it, do
// nothing; the other commands need driver_ and must not follow.
void WebDriverSession::close() {
  if (driver_ != nullptr) {
    (void)driver_->call("DELETE", "/session/" + id_);
    driver_ = nullptr;
  }
}

std::expected<json, std::string> WebDriverSession::run(std::string_view body) const {
  // The execute/async command passes a callback as the last argument and waits until it is called.
  // The line break before the closing brace keeps a final // comment in the body from swallowing
  // it. undefined becomes null, as JSON has no undefined.
  const std::string script =
      "const done = arguments[arguments.length - 1];\n(async () => {\n" + std::string(body) +
      "\n})().then((v) => done({ ok: v === undefined ? null : v }),"
      " (e) => done({ error: String(e && e.message !== undefined ? e.message : e) }));";
  auto reply = driver_->call("POST", "/session/" + id_ + "/execute/async", {{"script", script}, {"args", json::array()}});
  if (!reply) {
    return std::unexpected(reply.error());
  }
  // Only a throw puts "error" at this level: a body that returns { error: 1 } arrives as { ok: {
  // error: 1 } }.
  if (reply->contains("error")) {
    return std::unexpected((*reply)["error"].get<std::string>());
  }
  return reply->value("ok", json());
}

std::expected<json, std::string> WebDriverSession::get(std::string_view what) const {
  return driver_->call("GET", "/session/" + id_ + "/" + std::string(what));
}

// WebKit takes a screenshot at the page's next paint, and a page painted
// without compositing paints only when something on it changed: a page at
// rest would never answer. An outline nobody can see, put on and taken off
// at every frame until the picture is there, keeps it painting.
constexpr std::string_view KEEP_PAINTING = R"js(
  const root = document.documentElement;
  const style = root.getAttribute("style");
  let painting = true;
  const tick = () => {
    if (!painting) return;
    root.style.outline = root.style.outline ? "" : "1px solid transparent";
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  window.__velmarindTestPainted = () => {
    painting = false;
    if (style === null) root.removeAttribute("style");
    else root.setAttribute("style", style);
    delete window.__velmarindTestPainted;
  };
  return true;)js";

std::expected<std::vector<std::uint8_t>, std::string> WebDriverSession::screenshot_png() const {
  if (auto painting = run(KEEP_PAINTING); !painting) {
    return std::unexpected("cannot keep the page painting: " + painting.error());
  }
  // The script above has returned, but its frame loop still runs in the page during this request.
  // It is stopped before the reply is examined, so the root's style is restored after a failed
  // screenshot too.
  auto reply = get("screenshot");
  (void)run("window.__velmarindTestPainted?.(); return true;");
  if (!reply) {
    return std::unexpected(reply.error());
  }
  gsize length = 0;
  guchar* bytes = g_base64_decode(reply->get<std::string>().c_str(), &length);
  std::vector<std::uint8_t> png(bytes, bytes + length);
  g_free(bytes);
  return png;
}

std::expected<void, std::string> WebDriverSession::click(std::string_view xpath) const {
  auto element = driver_->call("POST", "/session/" + id_ + "/element", {{"using", "xpath"}, {"value", xpath}});
  if (!element) {
    return std::unexpected(element.error());
  }
  if (!element->is_object() || element->empty()) {
    return std::unexpected("no element id");
  }
  // The element reference is an object whose value is the id, under a key fixed by the protocol;
  // taking the first member avoids naming that key.
  const std::string element_id = element->begin().value().get<std::string>();
  auto clicked = driver_->call("POST", "/session/" + id_ + "/element/" + element_id + "/click", json::object());
  if (!clicked) {
    return std::unexpected(clicked.error());
  }
  return {};
}

std::expected<void, std::string> WebDriverSession::keys(std::string_view keys) const {
  json actions = json::array();
  // Each key is one UTF-8 character; WebDriver's special keys are in U+E000..U+F8FF.
  for (std::size_t at = 0; at < keys.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(keys[at]);
    if (lead >= 0xf0) length = 4;
    else if (lead >= 0xe0) length = 3;
    else if (lead >= 0xc0) length = 2;
    const std::string key(keys.substr(at, length));
    // Each key goes up before the next goes down, so combinations with a held modifier cannot be
    // sent this way.
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
    at += length;
  }
  auto sent = driver_->call("POST", "/session/" + id_ + "/actions",
                            {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  if (!sent) {
    return std::unexpected(sent.error());
  }
  return {};
}

}  // namespace velmarind::testing
