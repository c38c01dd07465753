// Load and peer programs for the benchmarks, one executable with subcommands:
//   stub     the robot: GET /small (1 KiB JSON), GET /large (1 MiB), POST echo, WS text echo
//   ws-echo  WebSocket echo round trips over N sessions, for a time or a count; one JSON line
//   http-get a fixed count of keep-alive GETs over N connections; one JSON line
//   hold     opens N idle WebSocket sessions, then obeys stdin: check, fanout, quit
//   set-ip   sends the set-IP command on the control plane and waits for its answer
// Every connection goes to 127.0.0.1 only.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Every awaited operation yields a tuple that starts with its error_code instead of throwing, so
// each call site checks the code itself and ends its session quietly on failure.
constexpr auto as_result = net::as_tuple(net::use_awaitable);
using Ws = websocket::stream<tcp::socket>;

// --name value pairs; a bare --name is "1".
class Args {
public:
    // Parsing starts at argv[2] because argv[1] is the subcommand. Tokens without a leading "--"
    // are skipped, and a repeated key keeps its last value. For example, "--seconds 3 --verbose"
    // stores seconds=3 and verbose=1, because the token after --verbose is missing or begins with
    // "--".
    Args(int argc, char** argv) {
        for (int i = 2; i < argc; ++i) {
            std::string key = argv[i];
            if (!key.starts_with("--")) continue;
            key = key.substr(2);
            if (i + 1 < argc && std::string_view{argv[i + 1]}.substr(0, 2) != "--")
                values_[key] = argv[++i];
            else
                values_[key] = "1";
        }
    }

    std::string str(const std::string& key, std::string fallback) const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : it->second;
    }

    // std::stol throws on text that is not a number; main catches std::exception and exits with
    // status 1.
    long num(const std::string& key, long fallback) const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : std::stol(it->second);
    }

    double real(const std::string& key, double fallback) const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : std::stod(it->second);
    }

private:
    std::map<std::string, std::string> values_;
};

// One single-threaded io_context per thread: connections never need a strand.
class ContextPool {
public:
    // Each context gets a concurrency hint of one and a work guard, so run() keeps waiting on a
    // context that has no work yet instead of returning at once.
    explicit ContextPool(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            contexts_.push_back(std::make_unique<net::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
    }

    // Hands out contexts round-robin; with three contexts successive calls return 0, 1, 2, 0, and
    // so on.
    net::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }

    // Wraps the index modulo the pool size, so callers can pass a session number directly.
    net::io_context& at(std::size_t i) { return *contexts_[i % contexts_.size()]; }

    std::size_t size() const { return contexts_.size(); }

    // Starts one thread per context. The lambda captures a reference to the owning unique_ptr,
    // which stays valid because contexts_ is not changed after construction.
    void run() {
        for (auto& c : contexts_) threads_.emplace_back([&c] { c->run(); });
    }

    // Drops the work guards first, then stops every context even if coroutines are still pending,
    // and joins the threads. After this returns, the per-context stats can be read from the
    // calling thread.
    void stop() {
        guards_.clear();
        for (auto& c : contexts_) c->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    std::vector<std::unique_ptr<net::io_context>> contexts_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

// Every client connection and the stub's listener use this IPv4 loopback address.
tcp::endpoint loopback(unsigned short port) {
    return {net::ip::make_address_v4("127.0.0.1"), port};
}

// ---------------------------------------------------------------- stub

struct StubBodies {
    std::string small;
    std::string large;
};

// Appends sensor objects until the text reaches 1000 characters, then closes the array, so the
// body ends up slightly longer than 1000 bytes. Each value is i*37 mod 1000; for example, i=30
// gives 110.
std::string make_small_json() {
    std::string s = R"({"robot":"stub","battery":87,"sensors":[)";
    for (int i = 0; s.size() < 1000; ++i) {
        if (i) s += ',';
        s += R"({"id":)" + std::to_string(i) + R"(,"value":)" + std::to_string(i * 37 % 1000) + "}";
    }
    s += "]}";
    return s;
}

// Completes the WebSocket handshake with the request the HTTP loop has already parsed, then echoes
// each message with its text or binary flag preserved. The buffer is emptied after each write so
// the next read starts clean. Any error ends the session.
net::awaitable<void> stub_ws(tcp::socket socket, http::request<http::string_body> req) {
    Ws ws{std::move(socket)};
    auto [ec] = co_await ws.async_accept(req, as_result);
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        auto [rec, n] = co_await ws.async_read(buffer, as_result);
        if (rec) co_return;
        ws.text(ws.got_text());
        auto [wec, wn] = co_await ws.async_write(buffer.data(), as_result);
        if (wec) co_return;
        buffer.consume(buffer.size());
    }
}

// Templated so that both the owned string body and the borrowed span body share one write path;
// returns false on any write error.
template <class Body>
net::awaitable<bool> stub_write(tcp::socket& socket, http::response<Body>& res) {
    auto [ec, n] = co_await http::async_write(socket, res, as_result);
    co_return !ec;
}

// The flat buffer lives across requests, so bytes read past one request are kept for the next. A
// fresh parser is needed for each request because a parser handles only one message, and the 64
// MiB body limit lets large POST bodies be echoed.
net::awaitable<void> stub_session(tcp::socket socket, std::shared_ptr<const StubBodies> bodies) {
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, as_result);
        if (ec) co_return;
        auto req = parser.release();
        // On an upgrade the socket and the parsed request move into the echo loop, and this HTTP
        // loop ends for good.
        if (websocket::is_upgrade(req)) {
            co_await stub_ws(std::move(socket), std::move(req));
            co_return;
        }
        bool keep = req.keep_alive();
        bool ok;
        // Only POST echoes its body; every other method gets a GET-style answer chosen by the
        // path.
        if (req.method() == http::verb::post) {
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/octet-stream");
            res.body() = std::move(req.body());
            res.keep_alive(keep);
            res.prepare_payload();
            ok = co_await stub_write(socket, res);
        } else {
            // Any target beginning with "/large" gets the 1 MiB body; everything else, including
            // unknown paths, gets the small JSON.
            const std::string& body = req.target().starts_with("/large") ? bodies->large
                                                                         : bodies->small;
            // span_body points at the shared bodies without copying them; the shared_ptr parameter
            // keeps them alive for the whole coroutine.
            http::response<http::span_body<const char>> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/json");
            res.body() = {body.data(), body.size()};
            res.keep_alive(keep);
            res.prepare_payload();
            ok = co_await stub_write(socket, res);
        }
        // The connection closes after a failed write, or after answering a client that did not ask
        // for keep-alive.
        if (!ok || !keep) co_return;
    }
}

// Each socket is accepted directly onto the next pool context, and its session is spawned on that
// same context. Work therefore spreads round-robin across the pool threads while accepting stays
// on its own context.
net::awaitable<void> stub_accept(tcp::acceptor& acceptor, ContextPool& pool,
                                 std::shared_ptr<const StubBodies> bodies) {
    for (;;) {
        auto& ctx = pool.next();
        auto [ec, socket] = co_await acceptor.async_accept(ctx, as_result);
        if (ec) {
            // Only operation_aborted ends the loop; any other accept error is skipped so one bad
            // connection does not stop the listener.
            if (ec == net::error::operation_aborted) co_return;
            continue;
        }
        net::co_spawn(ctx, stub_session(std::move(socket), bodies), net::detached);
    }
}

// With port 0 the OS picks a free port. The "listening N" line reports it, and the flush pushes it
// out even when stdout is a pipe.
int run_stub(const Args& args) {
    auto bodies = std::make_shared<StubBodies>();
    bodies->small = make_small_json();
    bodies->large.assign(1024 * 1024, 'r');
    // hardware_concurrency may return 0, so the thread count is clamped to at least 1.
    ContextPool pool(std::max<long>(1, args.num("threads", std::thread::hardware_concurrency())));
    net::io_context accept_ctx{1};
    tcp::acceptor acceptor{accept_ctx};
    auto ep = loopback(static_cast<unsigned short>(args.num("port", 0)));
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(4096);
    std::printf("listening %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    net::co_spawn(accept_ctx, stub_accept(acceptor, pool, bodies), net::detached);
    pool.run();
    // Runs the accept context on this thread, blocking for as long as the accept loop runs. Pool
    // threads were started just before and serve the sessions.
    accept_ctx.run();
    pool.stop();
    return 0;
}

// ---------------------------------------------------------------- clients

net::awaitable<bool> open_ws(Ws& ws, unsigned short port, const std::string& path) {
    auto [cec] = co_await ws.next_layer().async_connect(loopback(port), as_result);
    if (cec) co_return false;
    ws.next_layer().set_option(tcp::no_delay(true));
    auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), path, as_result);
    co_return !hec;
}

// One instance per pool context. Each is touched only by coroutines on that context's single
// thread, and it is read only after pool.stop() has joined that thread.
struct EchoStats {
    std::vector<std::uint32_t> rtt_us; // the measured ones
    std::uint64_t total = 0;           // warm-up included, for the server's CPU per round trip
    std::uint64_t errors = 0;
};

// Runs until `until`, or `count` round trips when count > 0.
net::awaitable<void> echo_session(unsigned short port, std::string path, std::string message,
                                  long count, Clock::time_point measure_from,
                                  Clock::time_point until, EchoStats& stats,
                                  std::shared_ptr<std::atomic<long>> running) {
    // The destructor decrements the shared running counter on every exit path, including the early
    // returns on connect or I/O failure, so await_sessions always sees the session end.
    struct Done {
        std::shared_ptr<std::atomic<long>> running;
        ~Done() { running->fetch_sub(1); }
    } done{running};
    // Built on the coroutine's own executor, so the stream belongs to the context the session was
    // spawned on.
    Ws ws{co_await net::this_coro::executor};
    if (!co_await open_ws(ws, port, path)) {
        ++stats.errors;
        co_return;
    }
    ws.text(true);
    beast::flat_buffer buffer;
    // A count of zero or less removes the count limit, leaving the deadline as the only bound.
    for (long i = 0; count <= 0 || i < count; ++i) {
        auto start = Clock::now();
        if (start >= until) break;
        auto [wec, wn] = co_await ws.async_write(net::buffer(message), as_result);
        if (wec) {
            ++stats.errors;
            co_return;
        }
        // The buffer is emptied before each read, so its size afterwards is exactly the echoed
        // reply and can be compared with the message length.
        buffer.consume(buffer.size());
        auto [rec, rn] = co_await ws.async_read(buffer, as_result);
        if (rec || buffer.size() != message.size()) {
            ++stats.errors;
            co_return;
        }
        auto end = Clock::now();
        // Every completed trip adds to total. Only trips that start after the warm-up and finish
        // by the deadline record a latency. With warmup 0.5 and seconds 3, that window is 0.5 s to
        // 3.5 s after launch.
        ++stats.total;
        if (start >= measure_from && end <= until)
            stats.rtt_us.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
    }
    // Closing is no part of the figure; drop the connection.
}

// Converts fractional seconds into clock ticks; 0.5 becomes 500 ms.
Clock::duration seconds_of(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Waits until every session has ended, or the deadline.
void await_sessions(const std::atomic<long>& running, Clock::time_point deadline) {
    while (running.load() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

// With --count N, exactly N round trips shared by the sessions (warm-up none, --seconds
// then only bounds the run); otherwise as many as fit in --seconds after --warmup.
int run_ws_echo(const Args& args) {
    auto port = static_cast<unsigned short>(args.num("port", 0));
    auto path = args.str("path", "/ws");
    auto sessions = std::max<long>(1, args.num("sessions", 64));
    long count = args.num("count", 0);
    std::string message(static_cast<std::size_t>(args.num("size", 64)), 'm');
    // In count mode there is no warm-up, and --seconds defaults to 120 as an upper bound rather
    // than as the measuring window.
    double warmup = count > 0 ? 0 : args.real("warmup", 0.5);
    double seconds = args.real("seconds", count > 0 ? 120 : 3);
    ContextPool pool(std::max<long>(1, args.num("threads", 2)));
    std::vector<EchoStats> stats(pool.size());
    auto began = Clock::now();
    auto measure_from = began + seconds_of(warmup);
    auto until = measure_from + seconds_of(seconds);
    // Starts at the full session count. Each spawned session decrements it when it ends, and the
    // loop below decrements it directly for sessions it never spawns.
    auto running = std::make_shared<std::atomic<long>>(sessions);
    for (long i = 0; i < sessions; ++i) {
        auto idx = static_cast<std::size_t>(i) % pool.size();
        // Splits count evenly and gives the remainder to the lowest-numbered sessions. With
        // count=10 and sessions=4, each base share is 2 and the remainder is 2, so the shares are
        // 3, 3, 2, 2.
        long share = count > 0 ? count / sessions + (i < count % sessions ? 1 : 0) : 0;
        // When count is smaller than sessions, the later sessions get a share of 0. For example,
        // count=3 and sessions=4 leaves session 3 unspawned.
        if (count > 0 && share == 0) {
            running->fetch_sub(1);
            continue;
        }
        net::co_spawn(pool.at(idx),
                      echo_session(port, path, message, share, measure_from, until, stats[idx],
                                   running),
                      net::detached);
    }
    // Threads start only after every session is queued. Sessions therefore begin together,
    // although the clock for warmup and until was already set at launch.
    pool.run();
    // Allows up to 200 ms past the deadline for in-flight trips to finish before the pool is
    // stopped.
    await_sessions(*running, until + 200ms);
    double elapsed = std::chrono::duration<double>(Clock::now() - measure_from).count();
    pool.stop();
    std::vector<std::uint32_t> all;
    std::uint64_t total = 0, errors = 0;
    for (auto& s : stats) {
        all.insert(all.end(), s.rtt_us.begin(), s.rtt_us.end());
        total += s.total;
        errors += s.errors;
    }
    std::sort(all.begin(), all.end());
    // Nearest-rank percentile on the sorted latencies: the index is floor(p*n), clamped to the
    // last element. With n=200, p50 reads index 100 and p99 reads index 198.
    auto pct = [&](double p) -> double {
        if (all.empty()) return 0;
        return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    // Count mode divides by the time actually taken, floored at 1 µs to avoid dividing by zero.
    // Time mode divides by the configured window, matching which trips were recorded.
    double span = count > 0 ? std::max(elapsed, 1e-6) : seconds;
    std::printf("{\"round_trips\":%zu,\"total_round_trips\":%llu,\"round_trips_per_s\":%.1f,"
                "\"p50_us\":%.0f,\"p99_us\":%.0f,\"errors\":%llu}\n",
                all.size(), static_cast<unsigned long long>(total),
                static_cast<double>(all.size()) / span, pct(0.50), pct(0.99),
                static_cast<unsigned long long>(errors));
    return 0;
}

struct GetStats {
    std::uint64_t done = 0;
    std::uint64_t errors = 0;
};

// `count` keep-alive GETs one after the other on one connection; anything but 200 is an error.
net::awaitable<void> get_session(unsigned short port, std::string path, std::string origin,
                                 long count, Clock::time_point until, GetStats& stats,
                                 std::shared_ptr<std::atomic<long>> running) {
    // Decrements running on every exit path, as in echo_session, so the main thread's wait ends
    // when the last connection finishes.
    struct Done {
        std::shared_ptr<std::atomic<long>> running;
        ~Done() { running->fetch_sub(1); }
    } done{running};
    tcp::socket socket{co_await net::this_coro::executor};
    auto [cec] = co_await socket.async_connect(loopback(port), as_result);
    if (cec) {
        ++stats.errors;
        co_return;
    }
    socket.set_option(tcp::no_delay(true));
    // A single request object is reused for every send. Version 11 means HTTP/1.1, which is
    // keep-alive by default.
    http::request<http::empty_body> req{http::verb::get, path, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!origin.empty()) req.set(http::field::origin, origin);
    beast::flat_buffer buffer;
    // Stops at the share or at the deadline, whichever comes first. A share of 0 still connects
    // but sends nothing.
    for (long i = 0; i < count && Clock::now() < until; ++i) {
        auto [wec, wn] = co_await http::async_write(socket, req, as_result);
        if (wec) {
            ++stats.errors;
            co_return;
        }
        // A fresh response is needed for each read, while the buffer carries over any bytes read
        // past the previous response.
        http::response<http::string_body> res;
        auto [rec, rn] = co_await http::async_read(socket, buffer, res, as_result);
        if (rec || res.result() != http::status::ok) {
            ++stats.errors;
            co_return;
        }
        ++stats.done;
    }
}

int run_http_get(const Args& args) {
    auto port = static_cast<unsigned short>(args.num("port", 0));
    auto path = args.str("path", "/small");
    auto origin = args.str("origin", "");
    auto connections = std::max<long>(1, args.num("connections", 8));
    // The total is clamped at 0 and split across connections the same way as in ws-echo. With
    // 10000 requests over 8 connections, each gets 1250.
    auto requests = std::max<long>(0, args.num("requests", 10000));
    auto until = Clock::now() + seconds_of(args.real("seconds", 120));
    ContextPool pool(std::max<long>(1, args.num("threads", 2)));
    std::vector<GetStats> stats(pool.size());
    auto running = std::make_shared<std::atomic<long>>(connections);
    auto began = Clock::now();
    for (long i = 0; i < connections; ++i) {
        auto idx = static_cast<std::size_t>(i) % pool.size();
        long share = requests / connections + (i < requests % connections ? 1 : 0);
        net::co_spawn(pool.at(idx),
                      get_session(port, path, origin, share, until, stats[idx], running),
                      net::detached);
    }
    pool.run();
    await_sessions(*running, until + 200ms);
    // Elapsed time runs from just before the pool starts, so it includes connecting. For example,
    // 10000 requests done in 2.0 s prints 5000.0 requests per second.
    double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    pool.stop();
    std::uint64_t done = 0, errors = 0;
    for (auto& s : stats) {
        done += s.done;
        errors += s.errors;
    }
    std::printf("{\"requests\":%llu,\"requests_per_s\":%.1f,\"errors\":%llu}\n",
                static_cast<unsigned long long>(done),
                static_cast<double>(done) / std::max(elapsed, 1e-6),
                static_cast<unsigned long long>(errors));
    return 0;
}

// An idle session that keeps reading so that it notices everything the far side sends.
struct HeldSession {
    explicit HeldSession(net::io_context& ctx) : ws(ctx) {}
    Ws ws;
    // Becomes true only after the opening exchange succeeds, and false once the reader's loop
    // ends.
    std::atomic<bool> open{false};
    std::atomic<std::uint64_t> received{0};
    // Steady-clock nanoseconds of the most recent message; it is compared only with other now_ns
    // values.
    std::atomic<std::int64_t> last_rx_ns{0};
};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Holding the shared_ptr keeps the session alive while reads are pending. Each message raises the
// counter and records its arrival time, and the first read error marks the session closed.
net::awaitable<void> held_reader(std::shared_ptr<HeldSession> s) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await s->ws.async_read(buffer, as_result);
        if (ec) break;
        buffer.consume(buffer.size());
        s->last_rx_ns.store(now_ns());
        s->received.fetch_add(1);
    }
    s->open = false;
}

// Relay sessions prove both legs with one echo; control sessions wait for their first event.
net::awaitable<void> held_open(std::shared_ptr<HeldSession> s, unsigned short port,
                               std::string path, bool relay,
                               std::shared_ptr<std::atomic<long>> pending,
                               std::shared_ptr<std::atomic<long>> ok) {
    // Relay mode sends "hello" and waits for its echo. Control mode only waits for the first
    // message from the server. The session counts as good only if every step succeeds.
    bool good = co_await open_ws(s->ws, port, path);
    if (good) {
        beast::flat_buffer buffer;
        if (relay) {
            s->ws.text(true);
            auto [wec, wn] = co_await s->ws.async_write(net::buffer(std::string_view{"hello"}),
                                                        as_result);
            good = !wec;
        }
        if (good) {
            auto [rec, rn] = co_await s->ws.async_read(buffer, as_result);
            good = !rec;
        }
    }
    // Only good sessions are counted and get a reader. pending drops for every session either way,
    // which releases the throttle and the wait in run_hold.
    if (good) {
        s->open = true;
        ok->fetch_add(1);
        net::co_spawn(s->ws.get_executor(), held_reader(s), net::detached);
    }
    pending->fetch_sub(1);
}

// The write's error is ignored; a session that then receives nothing is simply not counted by
// await_arrivals.
net::awaitable<void> held_send(std::shared_ptr<HeldSession> s, std::string text) {
    s->ws.text(true);
    co_await s->ws.async_write(net::buffer(text), as_result);
}

// Waits until every open session has received more than `before`, or the deadline.
// Returns how many did, and the latest arrival.
std::pair<long, std::int64_t> await_arrivals(const std::vector<std::shared_ptr<HeldSession>>& all,
                                             const std::vector<std::uint64_t>& before,
                                             std::chrono::seconds limit) {
    // Polls every 200 µs. A session counts once its counter has risen past the snapshot. Closed
    // sessions that got nothing are neither counted nor waited for, so the loop ends when no open
    // session is still waiting, or at the limit. The latest value is the newest arrival among the
    // counted sessions.
    auto deadline = Clock::now() + limit;
    for (;;) {
        long got = 0, waiting = 0;
        std::int64_t latest = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i]->received.load() > before[i]) {
                ++got;
                latest = std::max(latest, all[i]->last_rx_ns.load());
            } else if (all[i]->open) {
                ++waiting;
            }
        }
        if (waiting == 0 || Clock::now() > deadline) return {got, latest};
        std::this_thread::sleep_for(200us);
    }
}

int run_hold(const Args& args) {
    auto port = static_cast<unsigned short>(args.num("port", 0));
    auto path = args.str("path", "/ws");
    auto sessions = args.num("sessions", 100);
    bool relay = args.str("mode", "relay") == "relay";
    // At most this many handshakes run at once; the main thread sleeps while that many are
    // pending.
    long parallel = args.num("parallel", 64);
    ContextPool pool(std::max<long>(1, args.num("threads", 2)));
    // The pool runs before any session is spawned, because the throttle below needs openings to
    // complete while sessions are still being queued.
    pool.run();

    std::vector<std::shared_ptr<HeldSession>> all;
    auto ok = std::make_shared<std::atomic<long>>(0);
    auto pending = std::make_shared<std::atomic<long>>(0);
    // Bounded parallel opening keeps the listeners' backlogs from overflowing.
    for (long i = 0; i < sessions; ++i) {
        while (pending->load() >= parallel) std::this_thread::sleep_for(100us);
        // Sessions are spread round-robin over the contexts by their index.
        auto& ctx = pool.at(static_cast<std::size_t>(i));
        auto s = std::make_shared<HeldSession>(ctx);
        all.push_back(s);
        pending->fetch_add(1);
        net::co_spawn(ctx, held_open(s, port, path, relay, pending, ok), net::detached);
    }
    while (pending->load() > 0) std::this_thread::sleep_for(1ms);
    // Prints the number of sessions that opened, then the number that failed.
    std::printf("ready %ld %ld\n", ok->load(), sessions - ok->load());
    std::fflush(stdout);

    // Captures each session's message count before a command is sent, so that only later arrivals
    // count as answers.
    auto snapshot = [&] {
        std::vector<std::uint64_t> v;
        for (auto& s : all) v.push_back(s->received.load());
        return v;
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line == "count") {
            long open = 0;
            for (auto& s : all) open += s->open ? 1 : 0;
            std::printf("open %ld\n", open);
        } else if (line == "check") {
            // A relay echoes; the control plane answers a bad command to its sender only.
            auto before = snapshot();
            // Each write is spawned on the session's own executor, so it runs on the thread that
            // owns that stream. Relay sessions send "check" to get an echo; control sessions send
            // "x".
            for (auto& s : all)
                if (s->open)
                    net::co_spawn(s->ws.get_executor(), held_send(s, relay ? "check" : "x"),
                                  net::detached);
            auto [alive, latest] = await_arrivals(all, before, 10s);
            (void)latest;
            std::printf("alive %ld\n", alive);
        } else if (line.starts_with("fanout ") && !all.empty()) {
            std::string command = R"({"type":"ip","action":"set","payload":{"ip":")" +
                                  line.substr(7) + "\"}}";
            auto before = snapshot();
            auto t0 = now_ns();
            net::co_spawn(all[0]->ws.get_executor(), held_send(all[0], command), net::detached);
            auto [got, latest] = await_arrivals(all, before, 10s);
            // Reports latency as the latest arrival minus the send time, in microseconds; a gap of
            // 2,500,000 ns prints 2500.0.
            std::printf("fanout %ld %.1f\n", got, static_cast<double>(latest - t0) / 1000.0);
        } else {
            std::printf("unknown %s\n", line.c_str());
        }
        // Each reply is flushed at once because the driving process reads stdout line by line.
        std::fflush(stdout);
    }
    // Reached on "quit" or at end of input; stops and joins the pool threads before exiting.
    pool.stop();
    return 0;
}

// status stays at the caller's initial 1 unless a reply arrives. The command is sent once, and up
// to four messages are read.
net::awaitable<void> set_ip(unsigned short port, std::string ip, int& status) {
    Ws ws{co_await net::this_coro::executor};
    if (!co_await open_ws(ws, port, "/proxy/status")) co_return;
    ws.text(true);
    std::string command = R"({"type":"ip","action":"set","payload":{"ip":")" + ip + "\"}}";
    auto [wec, wn] = co_await ws.async_write(net::buffer(command), as_result);
    if (wec) co_return;
    beast::flat_buffer buffer;
    for (int i = 0; i < 4; ++i) {
        buffer.consume(buffer.size());
        auto [rec, rn] = co_await ws.async_read(buffer, as_result);
        if (rec) co_return;
        // The first message containing "type":"ip" sets status to 0 and ends the exchange; any
        // other message uses up one of the four reads.
        if (beast::buffers_to_string(buffer.data()).find(R"("type":"ip")") != std::string::npos) {
            status = 0;
            co_return;
        }
    }
}

int run_set_ip(const Args& args) {
    net::io_context ctx{1};
    int status = 1;
    net::co_spawn(ctx,
                  set_ip(static_cast<unsigned short>(args.num("port", 0)),
                         args.str("ip", "127.0.0.1"), status),
                  net::detached);
    // run_for bounds the whole exchange to 10 s, so an unresponsive control plane leaves status at
    // 1.
    ctx.run_for(10s);
    if (status != 0) std::fprintf(stderr, "set-ip: no answer from the control plane\n");
    return status;
}

} // namespace

// argv[1] picks the subcommand, and Args reads only from argv[2] on. An exception from any
// subcommand exits with 1, and an unknown subcommand prints usage and exits with 2.
int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    Args args{argc, argv};
    try {
        if (cmd == "stub") return run_stub(args);
        if (cmd == "ws-echo") return run_ws_echo(args);
        if (cmd == "http-get") return run_http_get(args);
        if (cmd == "hold") return run_hold(args);
        if (cmd == "set-ip") return run_set_ip(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-tool %s: %s\n", cmd.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: bench-tool stub|ws-echo|http-get|hold|set-ip [--name value]...\n");
    return 2;
}
