// Drives the real window under Xvfb for the window tests.
#include "shell/window_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

// The test process's own environment, copied entry by entry into each child's environment by
// Child's constructor.
extern char** environ;

namespace quibel::window_test {

namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// The fixed member name under which the WebDriver standard returns an element reference and takes
// one back, as in click_with_key's pointer origin.
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

// Maps a waitpid status to a shell-style number. A normal exit gives its exit code, and a kill
// gives 128 plus the signal, e.g. SIGKILL (9) gives 137 and SIGTERM (15) gives 143. Anything else
// gives -1.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

} // namespace

// pred is called once before the time is checked, so even a zero limit gets one try. After that it
// is polled every 20 ms, and the last call can come up to one poll before the limit.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The system picks a free port and the acceptor closes it on return, so the number was free at
// that moment and is left for the caller to bind.
std::uint16_t free_port() {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
    return acceptor.local_endpoint().port();
}

// A blocking connect to loopback; true only when something accepts on that port.
bool port_accepts(std::uint16_t port) {
    net::io_context ioc;
    tcp::socket socket{ioc};
    boost::system::error_code ec;
    socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in the string's own buffer, so the pattern becomes the path of
    // the directory it made.
    std::string pattern = (fs::temp_directory_path() / "quibel-window-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// A file that cannot be opened yields an empty string, which the SessionBus wait loop treats as no
// address yet.
std::string read_text(const fs::path& path) {
    std::ifstream in{path};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything the child needs, including the environment and argv, is built as strings before fork,
// because only async-signal-safe calls may follow it. execve does not search PATH, so argv[0] must
// be a path.
Child::Child(const Launch& launch) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry{*e};
        auto eq = entry.find('=');
        // The split is at the first '=', so a value may itself hold '='. The map keeps one value
        // per name, and set_env is applied last, after unset_env has removed its names.
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : launch.unset_env)
        env.erase(name);
    for (const auto& [name, value] : launch.set_env)
        env[name] = value;

    std::vector<std::string> env_entries;
    for (const auto& [name, value] : env)
        env_entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = launch.argv;
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int in_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of any program that is exec'd. dup2 gives the new
    // descriptor 0 no such flag, so the child keeps its stdin.
    if (launch.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string out = launch.out.string();
    std::string err = launch.err.string();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        int in = launch.stdin_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Sockets of the test (a listener holding a port, say) stay with the test.
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (launch.stdin_pipe) {
        close(in_pipe[0]);
        stdin_fd_ = in_pipe[1];
    }
}

// Closing stdin first lets a child that reads it see end of input. A child still running is then
// killed and waited for up to ten seconds.
Child::~Child() {
    close_stdin();
    if (running()) {
        kill(pid_, SIGKILL);
        wait_exit(10s);
    }
}

// Once a status is kept, waitpid is not called again, since a reaped pid may later belong to
// another process. A waitpid that returns 0 or fails leaves the child counted as running.
bool Child::running() {
    if (status_) return false;
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) status_ = decode_status(raw);
    return !status_;
}

// The result stays nullopt when the child has not ended within limit.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    wait_until([&] { return !running(); }, limit);
    return status_;
}

// Sends SIGTERM first and allows ten seconds, then SIGKILL and ten more; the result is -1 when
// there is still no status. A child ended by the SIGTERM itself reports 143 through decode_status.
int Child::stop() {
    if (running()) kill(pid_, SIGTERM);
    if (!wait_exit(10s)) {
        kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    return status_.value_or(-1);
}

// Does nothing without a stdin pipe. A write cut short by a signal is retried, and any other
// failure stops writing silently, leaving the rest unsent.
void Child::write_stdin(const std::string& text) {
    if (stdin_fd_ < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Calling it again does nothing, as the descriptor is then -1.
void Child::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

namespace {

constexpr const char* dbus_daemon = "/usr/bin/dbus-daemon";

} // namespace

// Writes a session bus configuration that listens on a Unix socket in folder and allows every
// send, eavesdropping and owning any name. It then runs the daemon in the foreground with
// --print-address=1, so the address becomes the first line of bus.out. The wait ends when that
// line appears or the daemon has exited; address_ stays empty on exit or when the wait gives up.
SessionBus::SessionBus(Key, const fs::path& folder) {
    fs::path config = folder / "bus.conf";
    std::ofstream{config}
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
        << folder.string()
        << "</listen>\n  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    daemon_ = std::make_unique<Child>(
        Launch{{dbus_daemon, "--config-file=" + config.string(), "--nofork", "--print-address=1"},
               {},
               {},
               folder / "bus.out",
               folder / "bus.err"});
    wait_until([&] {
        std::string text = read_text(folder / "bus.out");
        auto end = text.find('\n');
        if (end == std::string::npos) return !daemon_->running();
        address_ = text.substr(0, end);
        return true;
    });
}

// Child::stop sends SIGTERM, then SIGKILL if needed, and reaps the daemon.
SessionBus::~SessionBus() {
    if (daemon_) daemon_->stop();
}

// The constructor takes a Key, which start passes. A nullptr return always comes with why set,
// naming either the missing binary or the daemon's stderr.
std::unique_ptr<SessionBus> SessionBus::start(const fs::path& folder, std::string& why) {
    if (access(dbus_daemon, X_OK) != 0) {
        why = std::string{dbus_daemon} + " is missing (Debian package dbus)";
        return nullptr;
    }
    auto bus = std::make_unique<SessionBus>(Key{}, folder);
    if (bus->address().empty()) {
        why = "dbus-daemon did not start: " + read_text(folder / "bus.err");
        return nullptr;
    }
    return bus;
}

// The acceptor binds an ephemeral loopback port before the first async_accept is queued. That
// pending accept is the work that keeps ioc_.run() on the thread from returning at once.
CountingListener::CountingListener()
    : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}),
      port_(acceptor_.local_endpoint().port()) {
    accept();
    thread_ = std::thread{[this] { ioc_.run(); }};
}

// ioc_.stop() makes run() return, so the join can finish.
CountingListener::~CountingListener() {
    net::post(ioc_, [this] { acceptor_.close(); });
    ioc_.stop();
    thread_.join();
}

void CountingListener::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket) {
        // The accepted socket is a handler parameter, so it closes when the handler returns: each
        // connection is counted and dropped. Any error, such as the abort when the acceptor
        // closes, ends the chain of accepts.
        if (ec) return;
        ++connections_;
        accept();
    });
}

std::pair<int, json::value> WebDriver::call(const std::string& method, const std::string& path,
                                            const json::value* body, std::chrono::seconds limit) {
    net::io_context ioc;
    beast::tcp_stream stream{ioc};
    http::request<http::string_body> req{http::string_to_verb(method), path, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    if (body) req.body() = json::serialize(*body);
    req.prepare_payload();
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    boost::system::error_code result;
    // By default long enough for an asynchronous script to give up first.
    stream.expires_after(limit);
    stream.async_connect(
        tcp::endpoint{net::ip::make_address("127.0.0.1"), port_},
        [&](boost::system::error_code ec) {
            if (ec) {
                result = ec;
                return;
            }
            http::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
                if (ec) {
                    result = ec;
                    return;
                }
                http::async_read(stream, buffer, res,
                                 [&](boost::system::error_code ec, std::size_t) { result = ec; });
            });
        });
    ioc.run();
    // Only transport errors and timeouts throw here. An HTTP error status comes back as the first
    // member of the pair, with the answer's value member, or null when it has none.
    if (result)
        throw std::runtime_error("WebDriver " + method + " " + path + ": " + result.message());
    boost::system::error_code ec;
    json::value answer = json::parse(res.body(), ec);
    if (ec) throw std::runtime_error("WebDriver answer is not JSON: " + res.body());
    const json::value* value =
        answer.is_object() ? answer.as_object().if_contains("value") : nullptr;
    return {res.result_int(), value ? *value : json::value{}};
}

// Any status but 200 throws, carrying the serialized value, which holds the WebDriver error.
json::value WebDriver::checked(const std::string& method, const std::string& path,
                               const json::value& body) {
    auto [status, value] = call(method, path, &body);
    if (status != 200)
        throw std::runtime_error("WebDriver " + path + " failed: " + json::serialize(value));
    return value;
}

std::optional<WebDriverError> WebDriver::start_session(std::chrono::seconds limit) {
    // An empty capabilities object asks the driver for its defaults.
    json::value caps = {{"capabilities", json::object{}}};
    int status = 0;
    json::value value;
    try {
        std::tie(status, value) = call("POST", "/session", &caps, limit);
    } catch (const std::exception& e) {
        return WebDriverError{"no answer", e.what()};
    }
    const json::object* o = value.if_object();
    // On success the session id is kept and the script timeout is set to 30000 ms. A failure of
    // that timeouts call throws out of start_session instead of returning an error.
    if (status == 200 && o && o->if_contains("sessionId") && o->at("sessionId").is_string()) {
        session_ = std::string{o->at("sessionId").as_string()};
        json::value timeouts = {{"script", 30000}};
        checked("POST", "/session/" + session_ + "/timeouts", timeouts);
        return std::nullopt;
    }
    // error and message are serialized JSON, so strings keep their quotes. Without an error
    // member, the whole value becomes the error text.
    WebDriverError e;
    if (o && o->if_contains("error")) e.error = json::serialize(o->at("error"));
    if (o && o->if_contains("message")) e.message = json::serialize(o->at("message"));
    if (e.error.empty()) e.error = json::serialize(value);
    return e;
}

// Errors from the DELETE are ignored and the id is cleared either way, so a second call does
// nothing.
void WebDriver::end_session() {
    if (session_.empty()) return;
    try {
        call("DELETE", "/session/" + session_);
    } catch (const std::exception&) {
        // The application may already be gone; the session goes with the driver.
    }
    session_.clear();
}

// Under the WebDriver standard, body is a function body and args are its arguments; its return
// value comes back as the answer's value.
json::value WebDriver::execute(const std::string& body, json::array args) {
    json::value request = {{"script", body}, {"args", std::move(args)}};
    return checked("POST", "/session/" + session_ + "/execute/sync", request);
}

// The standard appends a callback as the last argument, and the script must call it. The driver
// gives up at the 30-second script timeout set in start_session.
json::value WebDriver::execute_async(const std::string& body, json::array args) {
    json::value request = {{"script", body}, {"args", std::move(args)}};
    return checked("POST", "/session/" + session_ + "/execute/async", request);
}

// Boolean(...) makes any truthy result count. Only a JSON true stops the wait, and a script error
// throws out of the loop through checked.
bool WebDriver::wait_for(const std::string& expression, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            json::value v = execute("return Boolean(" + expression + ");");
            return v.is_bool() && v.as_bool();
        },
        limit);
}

// Returns the reference of the first element matching css. No match is a non-200 answer, so
// checked throws.
std::string WebDriver::find(const std::string& css) {
    json::value request = {{"using", "css selector"}, {"value", css}};
    json::value v = checked("POST", "/session/" + session_ + "/element", request);
    return std::string{v.as_object().at(element_key).as_string()};
}

void WebDriver::click(const std::string& element) {
    checked("POST", "/session/" + session_ + "/element/" + element + "/click", json::object{});
}

// The two input sources run tick by tick: 1 keyDown with a pause, 2 a pause with the move to the
// element (offset 0,0 from it), 3 a pause with pointerDown, 4 a pause with pointerUp, 5 keyUp with
// a pause. The key is thus held through the whole click. The DELETE afterwards releases all input
// state, and its result is ignored.
void WebDriver::click_with_key(const std::string& element, const std::string& key) {
    json::object origin;
    origin[element_key] = element;
    json::value request = {
        {"actions",
         json::array{
             json::object{
                 {"type", "key"},
                 {"id", "keyboard"},
                 {"actions",
                  json::array{json::object{{"type", "keyDown"}, {"value", key}},
                              json::object{{"type", "pause"}}, json::object{{"type", "pause"}},
                              json::object{{"type", "pause"}},
                              json::object{{"type", "keyUp"}, {"value", key}}}}},
             json::object{
                 {"type", "pointer"},
                 {"id", "mouse"},
                 {"parameters", {{"pointerType", "mouse"}}},
                 {"actions",
                  json::array{
                      json::object{{"type", "pause"}},
                      json::object{{"type", "pointerMove"}, {"origin", origin}, {"x", 0}, {"y", 0}},
                      json::object{{"type", "pointerDown"}, {"button", 0}},
                      json::object{{"type", "pointerUp"}, {"button", 0}},
                      json::object{{"type", "pause"}}}}}}}};
    checked("POST", "/session/" + session_ + "/actions", request);
    call("DELETE", "/session/" + session_ + "/actions");
}

// The connect is bounded by deadline, and the expiry is then removed so it cannot cut later reads,
// which next limits through run_for. The handshake on /proxy/status blocks without a limit.
ControlClient::ControlClient(std::uint16_t port) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).expires_after(deadline);
    beast::get_lowest_layer(ws_).connect(tcp::endpoint{net::ip::make_address("127.0.0.1"), port});
    beast::get_lowest_layer(ws_).expires_never();
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/proxy/status");
}

// restart is needed before each run because a previous run leaves ioc_ stopped. A frame that is
// not JSON gives nullopt, just as a timeout does.
std::optional<json::value> ControlClient::next(std::chrono::milliseconds limit) {
    beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!result) {
        // Too late: the stream is given up, and the pending read finishes as cancelled.
        beast::get_lowest_layer(ws_).close();
        // From here the socket is closed, so later reads and writes on this client fail.
        ioc_.restart();
        ioc_.run();
        return std::nullopt;
    }
    if (*result) {
        std::cerr << "control-plane read failed: " << result->message() << '\n';
        return std::nullopt;
    }
    boost::system::error_code ec;
    json::value v = json::parse(beast::buffers_to_string(buffer.data()), ec);
    if (ec) return std::nullopt;
    return v;
}

// text(true) marks the frame as text; the write blocks until it is sent.
void ControlClient::send(const json::value& message) {
    ws_.text(true);
    ws_.write(net::buffer(json::serialize(message)));
}

// Messages are compared as whole JSON values, and others are skipped. Each read gets only the time
// left, and a failed or timed-out read ends the wait with false; after a timeout the stream is
// closed.
bool ControlClient::wait_for(const json::value& want, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        auto message = next(left);
        if (!message) return false;
        if (*message == want) return true;
    }
    return false;
}

// Holds the Display connection that XServer's constructor opens and its destructor closes.
struct XServer::Impl {
    Display* display = nullptr;
};

namespace {

// A window that vanished between two calls is an answer, not a reason to end the tests.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// XInternAtom with only_if_exists True returns None for a name no client has interned, and that
// counts as no property. Xlib hands back format-32 items as longs, so the single item is read as
// unsigned long. data is freed whatever the outcome.
std::optional<unsigned long> cardinal_property(Display* d, Window w, const char* name) {
    Atom atom = XInternAtom(d, name, True);
    if (atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
}

// Reads WM_NAME; the result is empty when the window has none.
std::string window_name(Display* d, Window w) {
    std::string name;
    char* raw = nullptr;
    if (XFetchName(d, w, &raw) && raw) name = raw;
    if (raw) XFree(raw);
    return name;
}

} // namespace

XServer::XServer() : impl_(std::make_unique<Impl>()) {
    // The handler is process-wide and set before the display opens. Xlib's default handler would
    // end the test process on errors such as BadWindow.
    XSetErrorHandler(ignore_x_errors);
    // nullptr opens the display named by the DISPLAY variable.
    impl_->display = XOpenDisplay(nullptr);
    if (!impl_->display) throw std::runtime_error("cannot open the X display");
}

XServer::~XServer() {
    XCloseDisplay(impl_->display);
}

// Only viewable direct children of the root are looked at. The first whose _NET_WM_PID equals pid
// and whose WM_NAME equals title is returned; the result is nullopt when none matches or
// XQueryTree fails.
std::optional<unsigned long> XServer::find_window(pid_t pid, const std::string& title) {
    Display* d = impl_->display;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<unsigned long> found;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, children[i], &attributes)) continue;
        if (attributes.map_state != IsViewable) continue;
        auto owner = cardinal_property(d, children[i], "_NET_WM_PID");
        if (owner && static_cast<pid_t>(*owner) == pid && window_name(d, children[i]) == title)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// XSync makes the server handle everything sent so far. For a destroyed window,
// XGetWindowAttributes then fails, and its error goes to the ignoring handler.
bool XServer::window_exists(unsigned long window) {
    XWindowAttributes attributes;
    XSync(impl_->display, False);
    return XGetWindowAttributes(impl_->display, window, &attributes) != 0;
}

// Value-initialized attributes make a failed query give 0 by 0.
std::pair<int, int> XServer::size(unsigned long window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(impl_->display, window, &attributes);
    return {attributes.width, attributes.height};
}

// XTranslateCoordinates turns the window's 0,0 into root coordinates, so the result is the
// window's on-screen position with its own width and height.
std::array<int, 4> XServer::frame(unsigned long window) {
    Display* d = impl_->display;
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

// A window without WM_NORMAL_HINTS counts as resizable. The size is fixed only when both minimum
// and maximum are given and equal in each dimension, e.g. min 800x600 with max 800x600 is fixed,
// while max 801x600 is not.
bool XServer::resizable(unsigned long window) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(impl_->display, window, &hints, &supplied)) return true;
    bool fixed = (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
                 hints.min_width == hints.max_width && hints.min_height == hints.max_height;
    return !fixed;
}

bool XServer::asks_no_decorations(unsigned long window) {
    Display* d = impl_->display;
    Atom atom = XInternAtom(d, "_MOTIF_WM_HINTS", True);
    if (atom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool none = false;
    // The Motif hints are read as up to five longs: flags, functions, decorations and more.
    // Decorations, at index 2, count only when flag bit 1 is set, e.g. flags 2 with decorations 0
    // asks for none, while flags 0 ignores a 0 there.
    if (XGetWindowProperty(d, window, atom, 0, 5, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data && count >= 3 && format == 32) {
        auto* hints = reinterpret_cast<unsigned long*>(data);
        constexpr unsigned long decorations_flag = 1UL << 1;
        none = (hints[0] & decorations_flag) && hints[2] == 0;
    }
    if (data) XFree(data);
    return none;
}

// Sends the WM_DELETE_WINDOW client message that a window manager sends for a close. XFlush sends
// it without waiting for the server.
void XServer::request_close(unsigned long window) {
    Display* d = impl_->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

// Reads a one-pixel-high strip across the middle of the window from the root window, so it sees
// what is on screen there, including anything covering it. For example, top 100 and height 600
// read screen row 400. The low 24 bits of each pixel value are compared with rgb.
int XServer::middle_row_pixels(unsigned long window, std::uint32_t rgb) {
    Display* d = impl_->display;
    auto [left, top, width, height] = frame(window);
    if (width <= 0 || height <= 0) return 0;
    XImage* row = XGetImage(d, DefaultRootWindow(d), left, top + height / 2,
                            static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
    if (!row) return 0;
    int count = 0;
    for (int x = 0; x < width; ++x)
        if ((XGetPixel(row, x, 0) & 0xffffff) == rgb) ++count;
    XDestroyImage(row);
    return count;
}

// XSync makes sure the unmap is processed before returning.
void XServer::unmap(unsigned long window) {
    XUnmapWindow(impl_->display, window);
    XSync(impl_->display, False);
}

// override_redirect is recorded because such windows bypass the window manager, as menus and
// popups do.
std::vector<XServer::Shown> XServer::shown_windows() {
    Display* d = impl_->display;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Shown> shown;
    XSync(d, False);
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count))
        return shown;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, children[i], &attributes)) continue;
        if (attributes.map_state != IsViewable) continue;
        shown.push_back(
            {children[i], attributes.override_redirect != 0, window_name(d, children[i])});
    }
    if (children) XFree(children);
    return shown;
}

// x and y are relative to window and are turned into root coordinates; screen -1 means the current
// screen. The click goes to whatever is on top at that point.
void XServer::click(unsigned long window, int x, int y, unsigned button) {
    Display* d = impl_->display;
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(d, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
}

// Modifiers go down in order and up in reverse around the key, e.g. {Control_L, Shift_L} with q
// gives Control down, Shift down, q down and up, Shift up, Control up.
void XServer::press_key(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
    Display* d = impl_->display;
    for (auto modifier : modifiers)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, modifier), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
    XSync(d, False);
}

namespace {

// The number of distinct colours in a picture; 0 when it cannot be read.
int colour_count(const fs::path& picture) {
    TempDir logs;
    Child identify{Launch{{"/usr/bin/identify", "-format", "%k", picture.string()},
                          {},
                          {},
                          logs.path() / "out",
                          logs.path() / "err"}};
    if (identify.wait_exit(deadline) != 0) return 0;
    return std::atoi(read_text(logs.path() / "out").c_str());
}

} // namespace

bool screenshot(XServer& x, unsigned long window, const fs::path& path) {
    fs::create_directories(path.parent_path());
    auto [left, top, width, height] = x.frame(window);
    // The geometry reads WIDTHxHEIGHT+LEFT+TOP, e.g. 800x600+10+20. +repage drops the crop offset
    // from the saved picture, and a picture of a single colour counts as blank. The result is
    // false when no attempt succeeds within wait_until's default limit.
    std::string area = std::to_string(width) + "x" + std::to_string(height) + "+" +
                       std::to_string(left) + "+" + std::to_string(top);
    // The web view may reach the screen a moment after the page drew: a blank area is retaken.
    return wait_until([&] {
        TempDir logs;
        Child import{
            Launch{{"/usr/bin/import", "-window", "root", "-crop", area, "+repage", path.string()},
                   {},
                   {},
                   logs.path() / "out",
                   logs.path() / "err"}};
        return import.wait_exit(deadline) == 0 && colour_count(path) > 1;
    });
}

} // namespace quibel::window_test
