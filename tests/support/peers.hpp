// Loopback peers for the tests: robot stubs, page clients, a running core.
#pragma once

// Loopback peers for the tests: a recording application handle, a running core with its
// server, blocking WebSocket and HTTP clients, and a robot that speaks HTTP and WebSocket.

#include "app/core.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quibel::test {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto deadline = 10s;

// Blocking reads on this socket fail after `limit` instead of waiting on.
void set_receive_timeout(tcp::socket& socket, std::chrono::milliseconds limit);

// Ends an `accept` blocked on this acceptor in another thread.
void wake_accept(tcp::acceptor& acceptor);

// The address space of this process, in bytes.
std::size_t address_space();

// The descriptors (handles on Windows) this process holds open, and its threads.
std::size_t open_handles();
std::size_t thread_count();

// Whether Wine runs this process. What Windows does and Wine does not is then not tested.
bool wine_runs_this_process();
inline constexpr const char* wine_keeps_pending_sends =
    "Wine fails no pending send when its connection is reset or closed under it, as Windows "
    "does, so the server never learns that the client left";
inline constexpr const char* wine_paces_blocked_sends =
    "Under Wine a client's sends on a filling connection complete at an unsteady pace, in "
    "some runs milliseconds each, so the connection does not always fill within the bound";

// Windows holds no empty environment variable: setting one to \"\" removes it.
bool holds_empty_environment_values();

// Waits until `pred` holds (checked under `mutex`) or the deadline passes.
template <class Pred>
bool wait_until(std::mutex& mutex, std::condition_variable& cv, Pred pred,
                std::chrono::milliseconds limit = deadline) {
    std::unique_lock lock{mutex};
    return cv.wait_for(lock, limit, pred);
}

// Names a parameterised case after its `name`, letters and digits kept, the rest '_'.
struct CaseName {
    template <class Info> std::string operator()(const Info& info) const {
        std::string name = info.param.name;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    }
};

struct GuiEvent {
    std::string name;
    boost::json::value payload;
};

// The page as the core sees it: records every event, in order.
class RecordingApp : public AppHandle {
public:
    bool emit(std::string_view event, std::string payload_json) override;
    void exit(int status) override;

    void reset();
    std::vector<GuiEvent> events();
    std::vector<GuiEvent> events_named(std::string_view name);
    // Waits until at least `count` events with this name were recorded.
    bool wait_for(std::string_view name, std::size_t count = 1);
    std::optional<int> exit_status();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<GuiEvent> events_;
    std::optional<int> exit_status_;
};

RecordingApp& app();

// A base for fixtures whose members start servers: the page's record starts empty first.
struct FreshApp {
    FreshApp() { app().reset(); }
};

// Collects diagnostic lines instead of writing them to stderr.
class Diagnostics {
public:
    Diagnostics();
    ~Diagnostics();
    std::vector<std::string> lines();
    bool wait_for_line(std::string_view text, std::chrono::milliseconds limit = deadline);
    std::size_t count_containing(std::string_view text);

private:
    std::shared_ptr<struct DiagnosticState> state_;
};

// A core on worker threads with its server started on a free port, spread over the loops
// as the application does.
class RunningCore {
    Runtime runtime_{2}; // first: the core is made on it

public:
    explicit RunningCore(std::uint16_t port = 0, bool start = true);
    // Started on a free port, screening requests with `lockdown`.
    explicit RunningCore(Lockdown lockdown);
    ~RunningCore();

    Core core;
    std::uint16_t port = 0;

    void start();
    void set_proxy(bool on);
    void set_ip(std::optional<IpAddress> ip);
};

// A WebSocket client for tests: every wait gives up at its deadline. One read stays
// pending across calls, so giving up leaves the connection usable.
class WsClient {
public:
    // A buffer size (0: the system's) makes a client that stops reading or writing fill up fast.
    explicit WsClient(std::uint16_t port, std::string target = "/proxy/status",
                      int buffer_size = 0);

    void send(std::string_view text);
    // False when the message could not be handed to the connection before `limit`: the
    // server stopped reading. The connection is then only good for `close`.
    bool try_send(std::string_view text, std::chrono::milliseconds limit);
    void send_binary(std::string_view data);
    void ping();
    void pong();
    // The next text message; nothing when the connection ended or the deadline passed.
    std::optional<std::string> read(std::chrono::milliseconds limit = deadline);
    // The next message as JSON (fails the test when there is none).
    boost::json::value read_json();
    // True when the connection ends before the deadline (texts meanwhile are dropped).
    bool wait_closed(std::chrono::milliseconds limit = deadline);
    // Drops the connection without a closing handshake; `reset` sends a TCP reset.
    void close(bool reset = false);

private:
    void start_read();
    template <class Op> void run_until_done(Op op);

    boost::asio::io_context io_;
    beast::websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    bool reading_ = false;
    bool ended_ = false;
    std::deque<std::string> inbox_;
};

// Connects a raw socket to the loopback port.
tcp::socket connect_raw(boost::asio::io_context& io, std::uint16_t port);

// Sends raw bytes and reads the whole answer until the peer closes or the deadline passes.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds limit = deadline);

using HttpResponse = beast::http::response<beast::http::string_body>;
using HttpRequest = beast::http::request<beast::http::string_body>;

// One HTTP exchange on a fresh connection.
HttpResponse http_exchange(std::uint16_t port, HttpRequest request);

// Exchanges one after another on one kept-alive connection, so all are served on one event
// loop; stops early when the server closes.
std::vector<HttpResponse> http_exchanges(std::uint16_t port, std::vector<HttpRequest> requests);

// A robot on loopback: HTTP answered by a handler, WebSocket upgrades echoed or scripted.
class Robot {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    Robot();
    ~Robot();

    std::uint16_t port() const { return port_; }

    void on_http(Handler handler);
    std::vector<HttpRequest> requests();
    bool wait_for_requests(std::size_t count);

    // WebSocket sessions: texts received (in order), and a way to send to the latest one.
    std::vector<std::string> ws_texts();
    bool wait_for_ws_texts(std::size_t count);
    std::size_t ws_sessions();
    std::size_t ws_open_sessions();
    bool wait_for_ws_sessions(std::size_t count);
    bool wait_for_ws_open_sessions(std::size_t count);
    std::vector<HttpRequest> upgrade_requests();
    void ws_send_to_all(std::string text, bool binary = false);
    // Ends every session with a close handshake.
    void ws_close_all();
    static constexpr std::string_view close_marker = "\x01close\x01";
    // Echo every text back (default true).
    void set_ws_echo(bool echo);

    struct State;

private:
    std::shared_ptr<State> state_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::vector<std::thread> threads_;
};

// A loopback port no one listens on at this moment.
std::uint16_t free_port();

} // namespace quibel::test
