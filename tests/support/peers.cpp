// Loopback peers for the tests: robot stubs, page clients, a running core.
#include "support/peers.hpp"

#include "util/channel.hpp"
#include "events/page_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <future>

namespace quibel::test {

namespace net = boost::asio;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace net::experimental::awaitable_operators;

namespace {

// Awaited operations return their error code (and results) as a tuple instead of throwing; each
// co_await below unpacks it and checks the error itself.
constexpr auto as_result = net::as_tuple(net::use_awaitable);

// Sets the recording application once for the whole test program.
class AppEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // The no-op deleter leaves ownership of the function-local static with app(), so the
        // handle can never delete it.
        set_app_handle(std::shared_ptr<AppHandle>(&app(), [](AppHandle*) {}));
    }
};

// Called during static initialisation so the environment is registered before any test runs; the
// pointer is kept only to force that call.
const auto* registered = testing::AddGlobalTestEnvironment(new AppEnvironment);

} // namespace

// Invalid JSON is rejected before locking, so nothing is recorded and false is returned: emit("x",
// "{") stores no event. Each stored event wakes every thread blocked in wait_for or exit_status.
bool RecordingApp::emit(std::string_view event, std::string payload_json) {
    boost::system::error_code ec;
    auto payload = boost::json::parse(payload_json, ec);
    if (ec) return false;
    std::lock_guard lock{mutex_};
    events_.push_back({std::string{event}, std::move(payload)});
    cv_.notify_all();
    return true;
}

// A later call overwrites the stored status; waiters in exit_status see whichever value is present
// when they wake.
void RecordingApp::exit(int status) {
    std::lock_guard lock{mutex_};
    exit_status_ = status;
    cv_.notify_all();
}

// Clears both records so one test's events cannot satisfy another's waits; no waiter is woken.
void RecordingApp::reset() {
    std::lock_guard lock{mutex_};
    events_.clear();
    exit_status_.reset();
}

// Returns a copy, so callers can inspect it without holding the lock while emit keeps appending.
std::vector<GuiEvent> RecordingApp::events() {
    std::lock_guard lock{mutex_};
    return events_;
}

// Matches by exact name and keeps emission order.
std::vector<GuiEvent> RecordingApp::events_named(std::string_view name) {
    std::lock_guard lock{mutex_};
    std::vector<GuiEvent> out;
    for (auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

// Counts matching events across the whole history, not only those emitted after the call: with one
// "a" already recorded, wait_for("a", 2) needs just one more.
bool RecordingApp::wait_for(std::string_view name, std::size_t count) {
    return wait_until(mutex_, cv_, [&] {
        std::size_t n = 0;
        for (auto& e : events_) n += e.name == name;
        return n >= count;
    });
}

std::optional<int> RecordingApp::exit_status() {
    std::unique_lock lock{mutex_};
    // Blocks until exit is called or the deadline passes; on time-out the still-empty optional is
    // returned.
    cv_.wait_for(lock, deadline, [&] { return exit_status_.has_value(); });
    return exit_status_;
}

RecordingApp& app() {
    static RecordingApp instance;
    return instance;
}

// Shared through shared_ptr so the sink lambda's copy stays valid however long the sink holds it,
// independent of the Diagnostics object.
struct DiagnosticState {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
};

Diagnostics::Diagnostics() : state_(std::make_shared<DiagnosticState>()) {
    // Every diagnostic line is appended under the mutex and wakes wait_for_line.
    set_diagnostic_sink([state = state_](std::string_view line) {
        std::lock_guard lock{state->mutex};
        state->lines.emplace_back(line);
        state->cv.notify_all();
    });
}

// After destruction, lines are no longer recorded here.
Diagnostics::~Diagnostics() { set_diagnostic_sink(nullptr); }

std::vector<std::string> Diagnostics::lines() {
    std::lock_guard lock{state_->mutex};
    return state_->lines;
}

// Needs an exact whole-line match, unlike count_containing, and checks lines recorded before the
// call as well.
bool Diagnostics::wait_for_line(std::string_view text, std::chrono::milliseconds limit) {
    return wait_until(
        state_->mutex, state_->cv,
        [&] {
            for (auto& l : state_->lines)
                if (l == text) return true;
            return false;
        },
        limit);
}

// Substring match, one count per line: with lines "ab ab" and "c", count_containing("ab") is 1.
std::size_t Diagnostics::count_containing(std::string_view text) {
    std::lock_guard lock{state_->mutex};
    std::size_t n = 0;
    for (auto& l : state_->lines) n += l.find(text) != std::string::npos;
    return n;
}

// With start_now false the test can change core before calling start itself.
RunningCore::RunningCore(std::uint16_t configured_port, bool start_now)
    : core(make_core(runtime_.executor(), runtime_.source(), configured_port)) {
    if (start_now) start();
}

RunningCore::RunningCore(Lockdown lockdown)
    : core(make_core(runtime_.executor(), runtime_.source(), 0)) {
    // Installed before start, so the server is spawned with the lockdown already in place.
    core.lockdown = std::make_shared<const Lockdown>(std::move(lockdown));
    start();
}

void RunningCore::start() {
    // Asio on Windows starts a thread for an event loop's timers when the loop first makes a
    // timer; started here, it is part of every count of threads a test takes.
    for (int loop = 0; loop < 2; ++loop) net::steady_timer{runtime_.next()};
    // Start blocks until the server reports the port it bound. std::promise is move-only, so it is
    // held through shared_ptr to keep the callback that captures it copyable.
    std::promise<std::uint16_t> bound;
    auto future = bound.get_future();
    auto shared = std::make_shared<std::promise<std::uint16_t>>(std::move(bound));
    ServerObserver observer{[shared](std::uint16_t p) { shared->set_value(p); }};
    spawn_server(core, std::move(observer));
    // Throws if the port is not reported within deadline; port stays unset in that case.
    if (future.wait_for(deadline) != std::future_status::ready)
        throw std::runtime_error("server did not start");
    port = future.get();
}

RunningCore::~RunningCore() { runtime_.stop(); }

void RunningCore::set_proxy(bool on) {
    if (on)
        start_proxy(core.proxy_state);
    else
        stop_proxy(core.proxy_state);
}

void RunningCore::set_ip(std::optional<IpAddress> ip) {
    // nullopt clears the stored address.
    core.proxy_state->with([&](ProxyState& s) { s.ip = ip; });
}

// Blocking connect to IPv4 loopback; the receive time-out of deadline is set here, and
// raw_exchange replaces it with its own limit.
tcp::socket connect_raw(net::io_context& io, std::uint16_t port) {
    tcp::socket socket{io};
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    set_receive_timeout(socket, deadline);
    return socket;
}

WsClient::WsClient(std::uint16_t port, std::string target, int buffer_size) : ws_(io_) {
    auto& socket = ws_.next_layer();
    // The socket is opened before connecting so the buffer sizes apply to the connection from its
    // start; a buffer_size of zero or less keeps the system defaults.
    socket.open(tcp::v4());
    if (buffer_size > 0) {
        socket.set_option(net::socket_base::receive_buffer_size(buffer_size));
        socket.set_option(net::socket_base::send_buffer_size(buffer_size));
    }
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
}

// Starts op with a handler that only sets done, then runs io_ one handler at a time until that
// handler runs or deadline passes. restart is needed because io_ stays stopped after running out
// of work; the operation's error code is ignored.
template <class Op> void WsClient::run_until_done(Op op) {
    bool done = false;
    op([&done](auto&&...) { done = true; });
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!done && std::chrono::steady_clock::now() < until) {
        io_.restart();
        io_.run_one_until(until);
    }
}

void WsClient::send(std::string_view text) {
    ws_.text(true);
    // Blocks until the text frame is written or deadline passes; a failed write is not reported.
    run_until_done([&](auto h) { ws_.async_write(net::buffer(text), h); });
}

// Returns whether the write finished within limit. False means the peer is not draining data, e.g.
// when small buffers set in the constructor fill up; the write is then still pending on io_.
bool WsClient::try_send(std::string_view text, std::chrono::milliseconds limit) {
    // Both outlive this call when the write is left pending.
    auto done = std::make_shared<bool>(false);
    auto owned = std::make_shared<std::string>(text);
    ws_.text(true);
    ws_.async_write(net::buffer(*owned), [done, owned](auto&&...) { *done = true; });
    auto until = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < until) {
        io_.restart();
        io_.run_one_until(until);
    }
    return *done;
}

void WsClient::send_binary(std::string_view data) {
    ws_.binary(true);
    run_until_done([&](auto h) { ws_.async_write(net::buffer(data), h); });
}

void WsClient::ping() {
    // Control frames with an empty payload, driven to completion like send.
    run_until_done([&](auto h) { ws_.async_ping({}, h); });
}

void WsClient::pong() {
    run_until_done([&](auto h) { ws_.async_pong({}, h); });
}

// Keeps at most one read outstanding. Each completed read re-arms itself, so text messages collect
// in inbox_ whenever io_ runs; binary messages are dropped. Any error, a close frame included,
// sets ended_ and stops reading for good.
void WsClient::start_read() {
    if (reading_ || ended_) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
            ended_ = true;
            return;
        }
        if (ws_.got_text()) inbox_.push_back(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        start_read();
    });
}

// Returns the oldest queued text at once if one arrived earlier; otherwise runs io_ until a
// message arrives, the connection ends or limit passes, returning nullopt in the last two cases.
std::optional<std::string> WsClient::read(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    start_read();
    while (inbox_.empty() && !ended_ && std::chrono::steady_clock::now() < until) {
        io_.restart();
        io_.run_one_until(until);
    }
    if (inbox_.empty()) return std::nullopt;
    auto text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
}

// On time-out this records a test failure and returns JSON null; boost::json::parse without an
// error code throws on malformed text.
boost::json::value WsClient::read_json() {
    auto text = read();
    EXPECT_TRUE(text.has_value()) << "no message before the deadline";
    if (!text) return nullptr;
    return boost::json::parse(*text);
}

// True once a read fails (close frame, reset or other error); text arriving meanwhile still goes
// to inbox_.
bool WsClient::wait_closed(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    start_read();
    while (!ended_ && std::chrono::steady_clock::now() < until) {
        io_.restart();
        io_.run_one_until(until);
    }
    return ended_;
}

// No WebSocket close frame is sent. With reset, linger(true, 0) makes the close send a TCP reset
// instead of an orderly FIN; errors are ignored.
void WsClient::close(bool reset) {
    boost::system::error_code ec;
    auto& socket = ws_.next_layer();
    if (reset) socket.set_option(net::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// Writes all bytes, then half-closes the sending side so the peer sees end of input, and gathers
// whatever comes back.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds limit) {
    net::io_context io;
    auto socket = connect_raw(io, port);
    set_receive_timeout(socket, limit);
    boost::system::error_code ec;
    net::write(socket, net::buffer(bytes), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string out;
    char buf[4096];
    // Plain recv: it honours the receive time-out, where Asio's blocking read waits on.
    for (;;) {
        auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        // Zero means the peer closed; a negative value means an error or the receive time-out,
        // which ends collection with what was read so far.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

HttpResponse http_exchange(std::uint16_t port, HttpRequest request) {
    net::io_context io;
    auto socket = connect_raw(io, port);
    // Host is added only when the test did not set one, so tests can send their own or an unusual
    // Host.
    if (request.find(http::field::host) == request.end())
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // Sets Content-Length or chunked encoding to match the body.
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 1ull << 30 is 1073741824 bytes, raising the parser's default body limit so large responses
    // parse.
    parser.body_limit(1ull << 30);
    // A HEAD response's headers describe a body that is never sent, so the parser must not wait
    // for it.
    if (request.method() == http::verb::head) parser.skip(true);
    // The throwing overloads are used here, so any failure raises boost::system::system_error.
    http::read(socket, buffer, parser);
    return parser.release();
}

// Sends the requests one after another over a single connection. It stops at the first write or
// read error and returns the responses gathered so far, so a shorter result shows where the
// connection failed.
std::vector<HttpResponse> http_exchanges(std::uint16_t port, std::vector<HttpRequest> requests) {
    net::io_context io;
    auto socket = connect_raw(io, port);
    // One buffer for all reads keeps bytes received past one response for the next parse.
    beast::flat_buffer buffer;
    std::vector<HttpResponse> responses;
    for (auto& request : requests) {
        if (request.find(http::field::host) == request.end())
            request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.prepare_payload();
        boost::system::error_code ec;
        http::write(socket, request, ec);
        if (ec) break;
        http::response_parser<http::string_body> parser;
        parser.body_limit(1ull << 30);
        if (request.method() == http::verb::head) parser.skip(true);
        http::read(socket, buffer, parser, ec);
        if (ec) break;
        responses.push_back(parser.release());
    }
    return responses;
}

// Binds port 0 so the system picks a free loopback port; it is released when the acceptor is
// destroyed on return, so another socket may take it before the caller binds it.
std::uint16_t free_port() {
    net::io_context io;
    tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
    return acceptor.local_endpoint().port();
}

// Shared by the accept loop, every connection coroutine and the test thread. mutex guards every
// field here; each session's outbox has its own mutex. cv is notified whenever a request, upgrade,
// text or session change is recorded.
struct Robot::State {
    // One per accepted WebSocket; signal wakes its writer, and open is cleared under State::mutex
    // when the session ends.
    struct Session {
        explicit Session(net::any_io_executor ex) : signal(ex) {}
        Signal signal;
        std::mutex mutex;
        std::deque<std::pair<std::string, bool>> outbox; // guarded by mutex
        bool open = true;
    };

    std::mutex mutex;
    std::condition_variable cv;
    Handler handler;
    std::vector<HttpRequest> requests;
    std::vector<HttpRequest> upgrades;
    std::vector<std::string> ws_texts;
    std::vector<std::shared_ptr<Session>> sessions;
    bool echo = true;

    // Queues under the session's own lock, then raises the signal outside it so the writer can
    // take the lock when it wakes.
    void push(const std::shared_ptr<Session>& s, std::string text, bool binary) {
        {
            std::lock_guard lock{s->mutex};
            s->outbox.emplace_back(std::move(text), binary);
        }
        s->signal.raise();
    }
};

namespace {

// Swaps out the whole outbox under the lock so writes happen without holding it, sending frames in
// queue order. close_marker starts a normal close and drops anything queued after it. The writer
// ends on a write error or when signal.wait() yields false.
net::awaitable<void> robot_ws_writer(websocket::stream<beast::tcp_stream>& ws,
                                     std::shared_ptr<Robot::State::Session> session) {
    for (;;) {
        std::deque<std::pair<std::string, bool>> batch;
        {
            std::lock_guard lock{session->mutex};
            batch.swap(session->outbox);
        }
        for (auto& [text, binary] : batch) {
            if (text == Robot::close_marker) {
                co_await ws.async_close(websocket::close_code::normal, as_result);
                co_return;
            }
            ws.binary(binary);
            auto [ec, n] = co_await ws.async_write(net::buffer(text), as_result);
            if (ec) co_return;
        }
        if (!co_await session->signal.wait()) co_return;
    }
}

// Records every text frame and, if echo was set when it arrived, queues it back on the same
// session; binary frames are skipped. A read error ends it, which ends the session.
net::awaitable<void> robot_ws_reader(websocket::stream<beast::tcp_stream>& ws,
                                     std::shared_ptr<Robot::State> state,
                                     std::shared_ptr<Robot::State::Session> session) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, as_result);
        if (ec) co_return;
        if (!ws.got_text()) continue;
        auto text = beast::buffers_to_string(buffer.data());
        bool echo;
        {
            std::lock_guard lock{state->mutex};
            state->ws_texts.push_back(text);
            echo = state->echo;
            state->cv.notify_all();
        }
        if (echo) state->push(session, std::move(text), false);
    }
}

// Serves HTTP requests on one connection until an error or a non-keep-alive exchange. An upgrade
// request turns the connection into a WebSocket session for the rest of its life.
net::awaitable<void> robot_connection(tcp::socket socket, std::shared_ptr<Robot::State> state) {
    beast::tcp_stream stream{std::move(socket)};
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(1ull << 30);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_result);
        if (ec) co_return;
        auto req = parser.release();
        if (websocket::is_upgrade(req)) {
            auto ex = stream.get_executor();
            websocket::stream<beast::tcp_stream> ws{std::move(stream)};
            auto [aec] = co_await ws.async_accept(req, as_result);
            if (aec) co_return;
            auto session = std::make_shared<Robot::State::Session>(ex);
            {
                std::lock_guard lock{state->mutex};
                state->upgrades.push_back(req);
                state->sessions.push_back(session);
                state->cv.notify_all();
            }
            // Runs reader and writer together; when either finishes, the other is cancelled.
            co_await (robot_ws_reader(ws, state, session) || robot_ws_writer(ws, session));
            std::lock_guard lock{state->mutex};
            session->open = false;
            state->cv.notify_all();
            co_return;
        }
        HttpResponse res;
        {
            std::lock_guard lock{state->mutex};
            // Recorded before the handler runs, so wait_for_requests can return before the
            // response is written.
            state->requests.push_back(req);
            state->cv.notify_all();
        }
        Robot::Handler handler;
        {
            std::lock_guard lock{state->mutex};
            // The handler is copied under the lock and called outside it, so a slow handler does
            // not block other connections or the test thread.
            handler = state->handler;
        }
        if (handler) {
            res = handler(req);
        } else {
            // The version argument 11 means HTTP/1.1.
            res = HttpResponse{http::status::ok, 11};
            res.set(http::field::content_type, "application/json");
            res.body() = R"({"robot":"ok"})";
            res.prepare_payload();
        }
        // The connection closes after this response if either the request or the response opts out
        // of keep-alive.
        bool keep = req.keep_alive() && res.keep_alive();
        auto [wec, wn] = co_await http::async_write(stream, res, as_result);
        if (wec || !keep) co_return;
    }
}

net::awaitable<void> robot_accept(tcp::acceptor& acceptor, std::shared_ptr<Robot::State> state) {
    for (;;) {
        auto [ec, socket] =
            co_await acceptor.async_accept(net::make_strand(acceptor.get_executor()), as_result);
        if (ec) co_return;
        auto ex = socket.get_executor();
        net::co_spawn(ex, robot_connection(std::move(socket), state), net::detached);
    }
}

} // namespace

Robot::Robot()
    : state_(std::make_shared<State>()), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}),
      port_(acceptor_.local_endpoint().port()) {
    net::co_spawn(io_, robot_accept(acceptor_, state_), net::detached);
    // Two threads run io_, so connections are served concurrently.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Robot::~Robot() {
    io_.stop();
    for (auto& t : threads_) t.join();
    // Sessions hold executors of io_: they go before it does.
    std::lock_guard lock{state_->mutex};
    state_->sessions.clear();
}

void Robot::on_http(Handler handler) {
    std::lock_guard lock{state_->mutex};
    state_->handler = std::move(handler);
}

std::vector<HttpRequest> Robot::requests() {
    std::lock_guard lock{state_->mutex};
    return state_->requests;
}

// Counts requests since the Robot was created, not since the call.
bool Robot::wait_for_requests(std::size_t count) {
    return wait_until(state_->mutex, state_->cv, [&] { return state_->requests.size() >= count; });
}

std::vector<std::string> Robot::ws_texts() {
    std::lock_guard lock{state_->mutex};
    return state_->ws_texts;
}

bool Robot::wait_for_ws_texts(std::size_t count) {
    return wait_until(state_->mutex, state_->cv, [&] { return state_->ws_texts.size() >= count; });
}

std::size_t Robot::ws_sessions() {
    std::lock_guard lock{state_->mutex};
    return state_->sessions.size();
}

std::size_t Robot::ws_open_sessions() {
    std::lock_guard lock{state_->mutex};
    std::size_t n = 0;
    // Sessions stay in the list after closing, so this can be lower than ws_sessions.
    for (auto& s : state_->sessions) n += s->open;
    return n;
}

bool Robot::wait_for_ws_sessions(std::size_t count) {
    return wait_until(state_->mutex, state_->cv, [&] { return state_->sessions.size() >= count; });
}

bool Robot::wait_for_ws_open_sessions(std::size_t count) {
    return wait_until(state_->mutex, state_->cv, [&] {
        std::size_t n = 0;
        for (auto& s : state_->sessions) n += s->open;
        // Uses == rather than >=, so it can also wait for sessions to close, e.g. a count of 0
        // waits until none is open.
        return n == count;
    });
}

std::vector<HttpRequest> Robot::upgrade_requests() {
    std::lock_guard lock{state_->mutex};
    return state_->upgrades;
}

// Snapshots the sessions, then queues outside State::mutex; each session gets its own copy of
// text. A closed session's writer is gone, so its message is never sent.
void Robot::ws_send_to_all(std::string text, bool binary) {
    std::vector<std::shared_ptr<State::Session>> sessions;
    {
        std::lock_guard lock{state_->mutex};
        sessions = state_->sessions;
    }
    for (auto& s : sessions) state_->push(s, text, binary);
}

// Each writer sends the messages queued ahead of the marker, then closes.
void Robot::ws_close_all() { ws_send_to_all(std::string{close_marker}); }

// Affects only text frames received after the change.
void Robot::set_ws_echo(bool echo) {
    std::lock_guard lock{state_->mutex};
    state_->echo = echo;
}

} // namespace quibel::test
