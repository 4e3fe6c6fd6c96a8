#pragma once
// A small WebDriver client for the window tests: starts WebKitWebDriver,
// which starts the program's test build (velmarind-automation) and drives
// its window.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmarind::testing {

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free local port and waits until it answers.
  // The program it starts inherits this process's environment.
  static std::expected<WebDriver, std::string> start();

  WebDriver(WebDriver&& other) noexcept;
  WebDriver& operator=(WebDriver&&) = delete;
  ~WebDriver();

  // One command; gives the reply's "value", or the driver's error text.
  std::expected<nlohmann::json, std::string> call(std::string_view method, std::string_view path,
                                                  const nlohmann::json& body = nullptr) const;

 private:
  WebDriver(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_ = -1;
  int port_ = 0;
};

class WebDriverSession {
 public:
  // Starts `program --automation` with its window under the driver.
  static std::expected<WebDriverSession, std::string> open(const WebDriver& driver, const std::string& program);

  WebDriverSession(WebDriverSession&& other) noexcept;
  WebDriverSession& operator=(WebDriverSession&&) = delete;
  ~WebDriverSession();  // ends the session, which ends the program

  // Runs `body` as the body of an async function in the page; gives what it
  // returns, or the text of what it throws.
  std::expected<nlohmann::json, std::string> run(std::string_view body) const;

  // GET /session/<id>/<what>, e.g. "title", "url", "window/rect".
  std::expected<nlohmann::json, std::string> get(std::string_view what) const;

  std::expected<std::vector<std::uint8_t>, std::string> screenshot_png() const;

  // Clicks the first element that the XPath expression finds.
  std::expected<void, std::string> click(std::string_view xpath) const;

  // Presses and releases each key in turn, as the keyboard would, on the
  // focused element ("\uE004" is Tab, "\uE014" the right arrow).
  std::expected<void, std::string> keys(std::string_view keys) const;

  // Ends the session now (the program closes its window and exits).
  void close();

 private:
  WebDriverSession(const WebDriver* driver, std::string id) : driver_(driver), id_(std::move(id)) {}
  const WebDriver* driver_ = nullptr;
  std::string id_;
};

}  // namespace velmarind::testing
