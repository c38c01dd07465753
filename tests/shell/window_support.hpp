// Drives the real window under Xvfb for the window tests.
#pragma once

// What the window tests drive the real application with: child processes, a WebDriver
// client (WebKitWebDriver attached to the application's automation server), a control-plane
// WebSocket client, a loopback listener and the X server the window lives on.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quibel::window_test {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto deadline = 20s;

// Checks `pred` until it holds or `limit` passes; the polling pace is not a wait for time.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = deadline);

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_port();

bool port_accepts(std::uint16_t port);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_text(const fs::path& path);

struct Launch {
    std::vector<std::string> argv;
    std::map<std::string, std::string> set_env;
    std::vector<std::string> unset_env;
    fs::path out; // stdout and stderr go to these files
    fs::path err;
    bool stdin_pipe = false;
};

class Child;

// A session bus of the test's own (dbus-daemon), so that copies of the application find
// each other there and nowhere else; it starts no services.
class SessionBus {
public:
    // Null when dbus-daemon is missing or did not come up; `why` then says so.
    static std::unique_ptr<SessionBus> start(const fs::path& folder, std::string& why);
    ~SessionBus();

    const std::string& address() const { return address_; }

    struct Key {};

    SessionBus(Key, const fs::path& folder);

private:
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

// A child process; killed and reaped if still running when the object goes.
class Child {
public:
    explicit Child(const Launch& launch);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    bool running();
    // The exit status (128 + signal when killed), or nothing if still running at the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = deadline);
    // SIGTERM, then SIGKILL if it does not end in time; returns the exit status.
    int stop();
    void write_stdin(const std::string& text);
    void close_stdin();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
};

// Answers nothing; counts the connections that reach it.
class CountingListener {
public:
    CountingListener();
    ~CountingListener();

    std::uint16_t port() const { return port_; }

    int connections() const { return connections_; }

private:
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::atomic<int> connections_{0};
    std::thread thread_;
    void accept();
};

struct WebDriverError {
    std::string error;
    std::string message;
};

// The W3C WebDriver protocol over loopback HTTP, one session.
class WebDriver {
public:
    explicit WebDriver(std::uint16_t port) : port_(port) {}

    // Starts a session; the error when the driver refuses or gives no answer in time.
    std::optional<WebDriverError> start_session(std::chrono::seconds limit = 90s);
    void end_session();

    bool has_session() const { return !session_.empty(); }

    // Runs a function body in the page; `arguments` holds `args`. Throws on a driver error.
    json::value execute(const std::string& body, json::array args = {});
    // Runs an asynchronous body; it calls `arguments[arguments.length - 1]` with the result.
    json::value execute_async(const std::string& body, json::array args = {});
    // Evaluates `expression` until it is true or the limit passes.
    bool wait_for(const std::string& expression, std::chrono::milliseconds limit = deadline);
    std::string find(const std::string& css);
    void click(const std::string& element);
    // Clicks an element while a modifier key (a WebDriver key code) is held.
    void click_with_key(const std::string& element, const std::string& key);

    // The raw call: status code and the "value" member of the answer.
    std::pair<int, json::value> call(const std::string& method, const std::string& path,
                                     const json::value* body = nullptr,
                                     std::chrono::seconds limit = 90s);

private:
    json::value checked(const std::string& method, const std::string& path,
                        const json::value& body);
    std::uint16_t port_;
    std::string session_;
};

// A web-platform client on the control plane.
class ControlClient {
public:
    explicit ControlClient(std::uint16_t port);
    // The next message as JSON, or nothing when none came in time.
    std::optional<json::value> next(std::chrono::milliseconds limit = deadline);
    void send(const json::value& message);
    // Reads until a message equals `want`; false when none did in time.
    bool wait_for(const json::value& want, std::chrono::milliseconds limit = deadline);

private:
    net::io_context ioc_;
    beast::websocket::stream<beast::tcp_stream> ws_;
};

// The X server of $DISPLAY, seen from outside the application like a window manager would.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // A mapped top-level window of process `pid` with this title.
    std::optional<unsigned long> find_window(pid_t pid, const std::string& title);
    bool window_exists(unsigned long window);
    std::pair<int, int> size(unsigned long window);
    // Where the window lies on the screen: x, y, width, height.
    std::array<int, 4> frame(unsigned long window);
    // Whether the size hints leave the user free to resize (no equal minimum and maximum).
    bool resizable(unsigned long window);
    // Whether the client asked a window manager to leave its frame off.
    bool asks_no_decorations(unsigned long window);
    // What a window manager sends when the user clicks the close button: WM_DELETE_WINDOW.
    void request_close(unsigned long window);
    // How many pixels of the window's middle row, as the screen shows them, have this colour.
    int middle_row_pixels(unsigned long window, std::uint32_t rgb);
    // Takes a window off the screen from outside, as a window manager does when minimising.
    void unmap(unsigned long window);

    // Every top-level window the server shows; count_if over it finds windows of one kind.
    struct Shown {
        unsigned long window;
        bool override_redirect; // menus and other pop-ups
        std::string title;
    };

    std::vector<Shown> shown_windows();
    // Real input, as from the user's mouse and keyboard (the XTEST extension): a click at a
    // point of the window, and a key (an X keysym) pressed with modifier keys held.
    void click(unsigned long window, int x, int y, unsigned button);
    void press_key(unsigned long keysym, const std::vector<unsigned long>& modifiers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Saves a PNG of the screen's area under one window (ImageMagick's import): what the user
// sees, whichever way the web view draws. False when it could not.
bool screenshot(XServer& x, unsigned long window, const fs::path& path);

} // namespace quibel::window_test
