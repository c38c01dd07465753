// Faults over loopback: slow, vanishing and misbehaving clients and robots. After each the
// server still answers, the other sessions go on, and no descriptor or thread is left behind.
#include "server/listener.hpp"

#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <random>

namespace quibel {
namespace {

using test::app;
using test::tcp;
using test::address_space;
using test::set_receive_timeout;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace websocket = boost::beast::websocket;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// The exact text the control plane sends back for a message it cannot process.
// platform_still_served compares whole strings, so any change in the server's field order or
// spacing breaks that match.
constexpr std::string_view unprocessable_reply =
    R"({"type":"error","action":"raise","payload":{"error_code":"unprocessable-command",)"
    R"("error_message":"Unprocessable command, please check your command and try again.",)"
    R"("payload":null}})";

// A snapshot of this process's open descriptors and threads. SetUp stores one as the base, and
// TearDown waits for the counts to return to it.
struct Resources {
    std::size_t fds;
    std::size_t threads;
};

Resources resources_now() { return {test::open_handles(), test::thread_count()}; }

// Closing is asynchronous on the server's side: wait for the counts to come back down.
bool settles_to(Resources base, Resources& now, std::chrono::milliseconds limit = 10s) {
    // Wine reports no handle count and starts threads of its own as it goes: there only the
    // behaviour is checked.
    if (test::wine_runs_this_process()) return true;
    // Polls every 10 ms until both counts are at or below the base, or the limit passes. The last
    // sample is written to `now` so a failure message can print it. Example: with a base of 20
    // descriptors and 6 threads, a sample of 21 and 6 keeps polling, while 20 and 5 returns true,
    // because dropping below the base is fine.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        now = resources_now();
        if (now.fds <= base.fds && now.threads <= base.threads) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The error is discarded, so writing to a peer that has already closed does not end the test. The
// reads that follow decide the outcome.
void send_all(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    net::write(socket, net::buffer(bytes), ec);
}

// With `reset`, a linger time of zero makes close() send a reset instead of an orderly FIN. Errors
// are ignored, so dropping an already broken socket does nothing more.
void drop(tcp::socket& socket, bool reset) {
    boost::system::error_code ec;
    if (reset) socket.set_option(net::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// Reads until the peer closes (true) or the deadline passes (false).
bool reads_to_end(tcp::socket& socket, std::string* out = nullptr,
                  std::chrono::milliseconds limit = 10s) {
    // The receive timeout caps each recv() at `limit`. recv() returning 0 means an orderly close,
    // which gives true. EAGAIN or EWOULDBLOCK means the timeout passed, which gives false. Any
    // other error, such as a reset, also counts as the end and gives true. EINTR is retried.
    set_receive_timeout(socket, limit);
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[16 * 1024];
    while (std::chrono::steady_clock::now() < until) {
        auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        // With no `out`, the bytes are only drained.
        if (out) out->append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// Reads up to the end of an HTTP head, one byte at a time, so nothing after it is taken.
std::string read_head(tcp::socket& socket) {
    // Reading one byte at a time leaves anything after the blank line in the socket, such as a
    // body or the first WebSocket frame after a 101. If the peer closes, fails or times out first,
    // the partial head is returned. An empty string means nothing arrived, and the robot scripts
    // read that as "connection gone".
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(socket.native_handle(), &c, 1, 0) == 1)
        head += c;
    return head;
}

// Callers check only the status line of the reply, never the handshake's accept value.
std::string upgrade_request(std::string_view target) {
    return "GET " + std::string{target} +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// A WebSocket opened by hand, so the test can write any bytes as frames.
tcp::socket open_raw_ws(net::io_context& io, std::uint16_t port, std::string_view target) {
    // EXPECT rather than ASSERT, because the function returns a value. A failed handshake is
    // recorded, but the socket is still handed back. Since read_head stops at the blank line, the
    // server's first frame stays unread.
    auto socket = test::connect_raw(io, port);
    send_all(socket, upgrade_request(target));
    auto head = read_head(socket);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    return socket;
}

// Bits of a frame's first byte: fin and rsv1 are flags, and the low four bits hold the opcode.
// They combine with |, so fin | op_text is 0x81.
enum : std::uint8_t {
    fin = 0x80,
    rsv1 = 0x40,
    op_cont = 0x0,
    op_text = 0x1,
    op_binary = 0x2,
    op_close = 0x8,
    op_ping = 0x9,
    op_pong = 0xA
};

// One frame as a client writes it: masked unless asked otherwise; `declared` overrides the
// length field.
std::string frame(std::uint8_t first, std::string_view payload, bool mask = true,
                  std::optional<std::uint64_t> declared = std::nullopt) {
    // Lengths are encoded as the WebSocket framing requires. Under 126 the length fits in seven
    // bits. Up to 65535 it is 126 followed by 16 bits. Beyond that it is 127 followed by 64 bits,
    // most significant byte first. Example: a 200-byte ping gets 0xFE, then 0x00 and 0xC8. A
    // `declared` length larger than the payload lets a test announce a huge frame while sending
    // nothing.
    std::uint64_t len = declared.value_or(payload.size());
    std::string out;
    out += static_cast<char>(first);
    // The mask flag is the top bit of the second byte, shared with the length.
    std::uint8_t m = mask ? 0x80 : 0;
    if (len < 126) {
        out += static_cast<char>(m | len);
    } else if (len < 65536) {
        out += static_cast<char>(m | 126);
        out += static_cast<char>(len >> 8);
        out += static_cast<char>(len & 0xFF);
    } else {
        out += static_cast<char>(m | 127);
        // Eight bytes from shift 56 down to 0. Each char conversion keeps only the low byte.
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(len >> shift);
    }
    // A fixed key. Payload byte i is XORed with key[i % 4]. The masked bytes follow the real
    // payload size, never the declared one.
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return out;
}

struct Frame {
    std::uint8_t opcode;
    std::string payload;
};

// Splits what a server wrote (unmasked frames); stops at an incomplete one.
std::vector<Frame> split_frames(std::string_view bytes) {
    // Parses the length fields the way frame() writes them, but reads no mask key, since server
    // frames are unmasked. Only the low four opcode bits are kept and FIN is dropped, so the
    // fragments of one message come out as separate entries.
    std::vector<Frame> frames;
    while (bytes.size() >= 2) {
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
        std::uint64_t len = b(1) & 0x7F;
        std::size_t at = 2;
        if (len == 126) {
            if (bytes.size() < 4) break;
            len = (std::uint64_t{b(2)} << 8) | b(3);
            at = 4;
        } else if (len == 127) {
            if (bytes.size() < 10) break;
            len = 0;
            for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
            at = 10;
        }
        // Earlier checks ensure `at` never exceeds the size (2, 4 or 10 bytes present), so this
        // subtraction cannot wrap.
        if (bytes.size() - at < len) break;
        frames.push_back({static_cast<std::uint8_t>(b(0) & 0x0F),
                          std::string{bytes.substr(at, static_cast<std::size_t>(len))}});
        bytes.remove_prefix(at + static_cast<std::size_t>(len));
    }
    return frames;
}

// One whole frame from the server, or nothing at the deadline or the end.
std::optional<Frame> read_frame(tcp::socket& socket) {
    // Takes one byte per recv() and reparses the buffer after each, so it returns at the first
    // complete frame and later bytes stay in the socket. It returns nothing on close, error or
    // receive timeout.
    std::string bytes;
    char c;
    while (::recv(socket.native_handle(), &c, 1, 0) == 1) {
        bytes += c;
        auto frames = split_frames(bytes);
        if (!frames.empty()) return frames.front();
    }
    return std::nullopt;
}

// A robot that runs a script on every connection, each on a thread of its own. Scripts
// that stall wait in hold() until release() or the robot's end.
class ScriptedRobot {
public:
    using Script = std::function<void(tcp::socket&, ScriptedRobot&)>;

    // Binds an ephemeral port on loopback and writes it to ROBOT_PORT_LOCALHOST. That is the
    // variable Faults sets to point the proxy at its robot, so the proxy's next robot connections
    // come here. The accept thread starts last, after port_ is known.
    explicit ScriptedRobot(Script script)
        : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
        port_ = acceptor_.local_endpoint().port();
        setenv("ROBOT_PORT_LOCALHOST", std::to_string(port_).c_str(), 1);
        accepting_ = std::thread{[this] { accept_loop(); }};
    }

    // Order matters here. release() lets scripts blocked in hold() return. stopping_ and
    // wake_accept end the blocked accept. Joining the accept thread before swapping ensures no
    // session thread is added afterwards. The joins run outside the lock, because session threads
    // still take mutex_ in hold().
    ~ScriptedRobot() {
        release();
        stopping_ = true;
        test::wake_accept(acceptor_);
        accepting_.join();
        std::vector<std::thread> sessions;
        {
            std::lock_guard lock{mutex_};
            sessions.swap(sessions_);
        }
        for (auto& t : sessions) t.join();
    }

    std::uint16_t port() const { return port_; }

    // Waits at most 20 s. released_ is latched, so once release() has run, every later hold()
    // returns at once.
    void hold() {
        std::unique_lock lock{mutex_};
        cv_.wait_for(lock, 20s, [&] { return released_; });
    }

    void release() {
        std::lock_guard lock{mutex_};
        released_ = true;
        cv_.notify_all();
    }

    // connections_ only ever grows, so this means at least `count` accepted in total, not
    // currently open.
    bool wait_for_connections(std::size_t count) {
        return test::wait_until(mutex_, cv_, [&] { return connections_ >= count; });
    }

private:
    // Each accepted connection is counted and announced under the lock, then moved into a thread
    // of its own. stopping_ is checked after accept(), so the connection made by wake_accept never
    // runs a script. Each session gets a 10 s receive timeout, so a script's reads cannot block
    // forever, and its socket is closed when the script returns.
    void accept_loop() {
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket socket{io_};
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            std::lock_guard lock{mutex_};
            ++connections_;
            cv_.notify_all();
            sessions_.emplace_back([this, s = std::move(socket)]() mutable {
                set_receive_timeout(s, 10s);
                script_(s, *this);
                boost::system::error_code ignored;
                s.close(ignored);
            });
        }
    }

    // io_ must be declared before acceptor_, because the constructor's initialiser list builds the
    // acceptor from it.
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    Script script_;
    // Atomic, because the destructor writes it without the lock while the accept thread reads it.
    std::atomic<bool> stopping_ = false;
    std::thread accepting_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;          // guarded by mutex_
    std::size_t connections_ = 0;    // guarded by mutex_
    std::vector<std::thread> sessions_; // guarded by mutex_
};

// The proxy on, pointed at a robot on loopback, with a control-plane client watching.
class Faults : public testing::Test, test::FreshApp {
protected:
    // The variable is set before the proxy reads its settings, because tests that build a
    // ScriptedRobot or their own acceptor overwrite it. TearDown points it back at `robot` the
    // same way.
    void SetUp() override {
        setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot.port()).c_str(), 1);
        platform.read();
        running.set_ip(net::ip::make_address("127.0.0.1"));
        running.set_proxy(true);
        platform.read();
        // Forwarded requests first, one per event loop: the connections kept to the robot
        // are part of the base.
        for (int loop = 0; loop < 2; ++loop) ASSERT_EQ(forward_get().result(), http::status::ok);
        // Taken after the warm-up requests, so the pooled robot connections they leave count as
        // part of the base.
        base = resources_now();
    }

    // The variable is restored first, so the final forwarded GET reaches `robot` rather than a
    // robot the test has already destroyed. Only then are the resource counts compared with the
    // base.
    void TearDown() override {
        setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot.port()).c_str(), 1);
        EXPECT_EQ(forward_get().result(), http::status::ok) << "forwarding still works";
        EXPECT_TRUE(platform_still_served()) << "the watching client's session goes on";
        Resources now{};
        EXPECT_TRUE(settles_to(base, now))
            << "descriptors " << base.fds << " -> " << now.fds << ", threads " << base.threads
            << " -> " << now.threads;
        unsetenv("ROBOT_PORT_LOCALHOST");
    }

    // An HTTP/1.1 exchange (the 11) through the proxy's port.
    test::HttpResponse forward_get(std::string target = "/health") {
        return test::http_exchange(running.port, {http::verb::get, target, 11});
    }

    // Events raised meanwhile are skipped; the reply to a bad command must follow.
    bool platform_still_served() {
        // Returns false as soon as read() yields nothing. Every other message is skipped until the
        // exact reply arrives.
        platform.send("not a command");
        for (;;) {
            auto text = platform.read();
            if (!text) return false;
            if (*text == unprocessable_reply) return true;
        }
    }

    // Error kinds broadcast from now: waits for `expected` of them, then a moment for more.
    std::vector<std::string> error_kinds_seen(std::size_t expected) {
        // Each read waits up to test::deadline while fewer than `expected` errors are in, and then
        // only 200 ms, so the loop ends at the first quiet read. With `expected` 0 it just gathers
        // for a 200 ms window. With 1, it waits for the first error, then stops 200 ms after the
        // last message. Non-error messages are skipped but still restart that window.
        std::vector<std::string> kinds;
        while (auto text = platform.read(kinds.size() < expected ? test::deadline : 200ms)) {
            auto v = json::parse(*text);
            if (v.at("type") == "error")
                kinds.emplace_back(v.at("payload").at("error_code").as_string());
        }
        return kinds;
    }

    // Members are built in this order. `running` must exist before `platform`, which connects to
    // its port, and destruction runs in reverse.
    test::Diagnostics diagnostics;
    test::Robot robot;
    test::RunningCore running{0};
    test::WsClient platform{running.port};
    Resources base{};
};

// Each slow client writes one byte per millisecond. Halfway through, a separate forwarded GET must
// still succeed. Only the start of the slow client's status line is checked.
TEST_F(Faults, SlowClientsAreServedWithoutHoldingUpOthers) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* answer; // start of what the slow client gets
    };
    const Case cases[] = {
        {"forwarded GET", "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200"},
        {"POST with a body",
         "POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
         "hello robot",
         "HTTP/1.1 200"},
        {"control-plane upgrade", upgrade_request("/proxy/status"), "HTTP/1.1 101"},
        {"reserved path", "GET /proxy/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404"},
    };
    for (const auto& c : cases) {
        net::io_context io;
        auto slow = test::connect_raw(io, running.port);
        for (std::size_t i = 0; i < c.bytes.size(); ++i) {
            send_all(slow, std::string_view{c.bytes}.substr(i, 1));
            std::this_thread::sleep_for(1ms);
            // Meanwhile another client is answered at once.
            if (i == c.bytes.size() / 2) {
                EXPECT_EQ(forward_get().result(), http::status::ok) << c.name;
            }
        }
        auto head = read_head(slow);
        EXPECT_TRUE(head.starts_with(c.answer)) << c.name << ": " << head;
    }
}

// Cuts fall inside the method, inside a header line, and 10 bytes into a 100-byte body. One is a
// chunk whose hex size 10 (16 bytes) gets only 3. One is an Expect: 100-continue with no body.
// Others are half an upgrade, and a control-plane upgrade missing the last three bytes of its
// blank line. Every cut is sent once ending in FIN and once in a reset, and TearDown then checks
// that no descriptor or thread remains.
TEST_F(Faults, ClientsVanishingMidRequestOrUpgradeLeaveNothingBehind) {
    const std::string upgrade = upgrade_request("/stream");
    const std::string control = upgrade_request("/proxy/status");
    const std::string cuts[] = {
        "GE",
        "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: abc",
        "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789",
        "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
        "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
        upgrade.substr(0, upgrade.size() / 2),
        control.substr(0, control.size() - 3),
        // Complete upgrades whose client is gone before reading the switch.
        upgrade,
        control,
    };
    for (bool reset : {false, true}) {
        for (const auto& bytes : cuts) {
            net::io_context io;
            auto socket = test::connect_raw(io, running.port);
            send_all(socket, bytes);
            drop(socket, reset);
        }
    }
    // A relay's robot leg goes when its client leg is found gone.
    EXPECT_TRUE(robot.wait_for_ws_open_sessions(0));
}

// `partial` sees the server close after an incomplete head. `whole` gets its full answer before
// the close, which reads_to_end collects.
TEST_F(Faults, HalfOpenConnectionsAreClosedOrAnswered) {
    net::io_context io;
    // Half a request, then the client's sending side shuts: the server closes too.
    auto partial = test::connect_raw(io, running.port);
    send_all(partial, "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    partial.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(reads_to_end(partial));
    // A whole request, then the shut: the answer still comes, then the end.
    auto whole = test::connect_raw(io, running.port);
    send_all(whole, "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    whole.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    EXPECT_TRUE(reads_to_end(whole, &answer));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 60);
    // A control-plane session whose client shuts its side ends.
    auto ws = open_raw_ws(io, running.port, "/proxy/status");
    ws.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(reads_to_end(ws));
    // Silent connections cost the others nothing.
    std::vector<tcp::socket> silent;
    // Fifty connections that send nothing. They are dropped before TearDown, so they do not count
    // against the base.
    for (int i = 0; i < 50; ++i) silent.push_back(test::connect_raw(io, running.port));
    EXPECT_EQ(forward_get().result(), http::status::ok);
    for (auto& s : silent) drop(s, false);
}

// The fixed seed makes the same sequence every run. Each connection does one of four things: sends
// nothing, sends a reserved-path GET, sends a control-plane upgrade, or sends a cut "GET /". It is
// then closed by reset or FIN, each chosen half the time.
TEST_F(Faults, BurstOfConnectsAndDisconnects) {
    constexpr int connections = 2000;
    std::mt19937 rng{8};
    net::io_context io;
    for (int i = 0; i < connections; ++i) {
        tcp::socket socket{io};
        boost::system::error_code ec;
        socket.connect({net::ip::make_address("127.0.0.1"), running.port}, ec);
        ASSERT_FALSE(ec) << "connect " << i << ": " << ec.message();
        switch (rng() % 4) {
        case 0:
            break;
        case 1:
            send_all(socket, "GET /proxy HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            break;
        case 2:
            send_all(socket, upgrade_request("/proxy/status"));
            break;
        default:
            send_all(socket, "GET /");
            break;
        }
        drop(socket, rng() % 2 == 0);
    }
    EXPECT_EQ(forward_get().result(), http::status::ok);
}

TEST_F(Faults, ClientLeavingBeforeReadingABigAnswerEndsItsConnection) {
    if (test::wine_runs_this_process()) GTEST_SKIP() << test::wine_keeps_pending_sends;
    // An 8 MiB body is far more than the small client receive buffer holds, so the proxy is still
    // writing when the client leaves.
    robot.on_http([](const test::HttpRequest&) {
        test::HttpResponse res{http::status::ok, 11};
        res.body() = std::string(8 * 1024 * 1024, 'b');
        res.prepare_payload();
        return res;
    });
    for (bool reset : {false, true}) {
        net::io_context io;
        auto socket = test::connect_raw(io, running.port);
        // A small receive window, so the server's write is still going on.
        socket.set_option(net::socket_base::receive_buffer_size(4096));
        send_all(socket, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Only the first 256 bytes are taken before dropping, first with FIN and then with a
        // reset.
        char buf[256];
        ::recv(socket.native_handle(), buf, sizeof buf, 0);
        drop(socket, reset);
    }
    // The handler is set back to nullptr before TearDown forwards its own GET.
    robot.on_http(nullptr);
}

// `act` runs on the robot's session thread after the request head is read. `status` is what the
// client must get, and `kind` is the one error_code that must be broadcast.
struct RobotFault {
    const char* name;
    std::function<void(tcp::socket&)> act; // after the request has been read
    int status;
    const char* kind;
};

// Lets gtest print a parameter by its name.
void PrintTo(const RobotFault& c, std::ostream* os) { *os << c.name; }

class RobotFaults : public Faults, public testing::WithParamInterface<RobotFault> {};

TEST_P(RobotFaults, GiveTheSpecifiedErrorReply) {
    const auto& c = GetParam();
    // Built inside the test, so it overwrites the robot port and this request reaches the faulty
    // robot rather than `robot`.
    ScriptedRobot bad{[&](tcp::socket& s, ScriptedRobot&) {
        read_head(s);
        c.act(s);
    }};
    auto res = forward_get("/x");
    EXPECT_EQ(res.result_int(), c.status) << res.body().substr(0, 200);
    // Error replies must carry the same permissive CORS header as forwarded ones.
    EXPECT_EQ(res["access-control-allow-origin"], "*");
    auto kinds = error_kinds_seen(1);
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds[0], c.kind);
}

// Lines of 1013 bytes ("X-Garbage: ", 1000 g's, CRLF) until `size` is reached. For 4 MiB that is
// about 4,140 lines. No blank line follows, so the head never ends.
std::string garbage_headers(std::size_t size) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    while (out.size() < size) out += "X-Garbage: " + std::string(1000, 'g') + "\r\n";
    return out;
}

// Failures before a usable response head map to http-request-execute. Failures once the body is
// being read map to http-body-read: a body far longer than what is sent, a bad chunk size, and 3
// of 10 bytes followed by a reset.
INSTANTIATE_TEST_SUITE_P(
    Cases, RobotFaults,
    testing::Values(
        RobotFault{"reset", [](tcp::socket& s) { drop(s, true); }, 503, "http-request-execute"},
        RobotFault{"closes without answer", [](tcp::socket& s) { drop(s, false); }, 503,
                   "http-request-execute"},
        RobotFault{"malformed status",
                   [](tcp::socket& s) { send_all(s, "HTTP/1.1 abc OK\r\n\r\n"); }, 503,
                   "http-request-execute"},
        RobotFault{"bad header line",
                   [](tcp::socket& s) {
                       send_all(s, "HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 0\r\n\r\n");
                   },
                   503, "http-request-execute"},
        RobotFault{"megabytes of headers",
                   [](tcp::socket& s) { send_all(s, garbage_headers(4 * 1024 * 1024)); }, 503,
                   "http-request-execute"},
        RobotFault{"body beyond the bound",
                   [](tcp::socket& s) {
                       send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n");
                       send_all(s, std::string(1024 * 1024, 'x'));
                   },
                   503, "http-body-read"},
        RobotFault{"bad chunk",
                   [](tcp::socket& s) {
                       send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
                   },
                   503, "http-body-read"},
        RobotFault{"switches protocols on a plain request",
                   [](tcp::socket& s) {
                       send_all(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\n\r\n");
                   },
                   503, "http-request-execute"},
        RobotFault{"stalls then resets",
                   [](tcp::socket& s) {
                       send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
                       std::this_thread::sleep_for(200ms);
                       drop(s, true);
                   },
                   503, "http-body-read"}),
    test::CaseName{});

// Set once by a robot script, awaited by the test.
struct Flag {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;

    void raise() {
        std::lock_guard lock{mutex};
        set = true;
        cv.notify_all();
    }

    bool wait() { return test::wait_until(mutex, cv, [&] { return set; }); }
};

// A HEAD answer carries Content-Length 4 but no body, while the GET answer has "REAL". After the
// first answer, the script blocks in hold() and then writes an unrequested "FORGED" response. The
// test releases it only after reading the whole first answer, waits until the forgery is on the
// wire, then sends a second request on the same client connection. That second request must get
// "REAL".
TEST_F(Faults, PooledRobotConnectionsCarryNoStrayBytes) {
    // The first answer on each connection is followed, once the test allows it, by a forged
    // one; a connection put back to the pool with those bytes would serve them next.
    for (std::string_view first : {"HEAD /head", "GET /stray"}) {
        Flag forged_sent;
        ScriptedRobot liar{[&](tcp::socket& s, ScriptedRobot& self) {
            for (bool first_answer = true;; first_answer = false) {
                auto head = read_head(s);
                if (head.empty()) return;
                send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
                if (!head.starts_with("HEAD ")) send_all(s, "REAL");
                if (!first_answer) continue;
                self.hold();
                send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nFORGED");
                forged_sent.raise();
            }
        }};
        net::io_context io;
        // One client connection: both requests are served on the same event loop, whose pool
        // the first one fills.
        auto client = test::connect_raw(io, running.port);
        auto method_and_path = std::string{first};
        send_all(client, method_and_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        auto first_head = read_head(client);
        EXPECT_TRUE(first_head.starts_with("HTTP/1.1 200")) << first << ": " << first_head;
        if (!first.starts_with("HEAD")) {
            char body[4];
            // MSG_WAITALL takes the full 4-byte body, so the client connection is clean for the
            // next request.
            EXPECT_EQ(::recv(client.native_handle(), body, sizeof body, MSG_WAITALL), 4);
        }
        liar.release();
        ASSERT_TRUE(forged_sent.wait());
        send_all(client, "GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        std::string second;
        EXPECT_TRUE(reads_to_end(client, &second));
        EXPECT_TRUE(second.starts_with("HTTP/1.1 200")) << first << ": " << second;
        EXPECT_TRUE(second.ends_with("\r\n\r\nREAL")) << first << ": " << second;
    }
}

struct RetryCase {
    const char* method;
    std::size_t sent; // times the robot receives the request
    int status;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.method; }

class Retries : public Faults, public testing::WithParamInterface<RetryCase> {};

// On every robot connection, the first request is answered. The next one is recorded and then left
// unanswered as the connection closes. The warm GET leaves a pooled connection, so `tried` goes
// out on it and meets that close. A resend arrives on a fresh connection as its first request, and
// is answered with Connection: close. So the expected count is 2 where the request is resent and 1
// where it is not. FROB stands for a method the proxy does not know.
TEST_P(Retries, OnlyIdempotentRequestsAreSentTwice) {
    const auto& c = GetParam();
    std::mutex mutex;
    std::vector<std::string> received; // guarded by mutex
    // Every connection answers its first request, then reads the next one and drops. The
    // tried request, when it is answered, closes its connection: none stays pooled.
    ScriptedRobot dropper{[&](tcp::socket& s, ScriptedRobot&) {
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            test::HttpRequest req;
            boost::system::error_code ec;
            http::read(s, buffer, req, ec);
            if (ec) return;
            {
                std::lock_guard lock{mutex};
                received.push_back(std::string{req.method_string()} + " " +
                                   std::string{req.target()});
            }
            if (!first) return;
            bool last = req.target() == "/tried";
            send_all(s, std::string{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"} +
                            (last ? "Connection: close\r\n" : "") + "\r\nok");
            if (last) return;
        }
    }};
    test::HttpRequest warm{http::verb::get, "/warm", 11};
    test::HttpRequest tried{http::verb::get, "/tried", 11};
    tried.method_string(c.method);
    tried.body() = "once";
    auto answers = test::http_exchanges(running.port, {warm, tried});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].result_int(), c.status);
    std::lock_guard lock{mutex};
    // Counts only exact "METHOD /tried" entries, so the warm GET never adds to the count.
    auto times = std::count(received.begin(), received.end(), std::string{c.method} + " /tried");
    EXPECT_EQ(static_cast<std::size_t>(times), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, Retries,
                         testing::Values(RetryCase{"GET", 2, 200}, RetryCase{"PUT", 2, 200},
                                         RetryCase{"DELETE", 2, 200},
                                         RetryCase{"POST", 1, 503}, RetryCase{"PATCH", 1, 503},
                                         RetryCase{"FROB", 1, 503}),
                         [](const auto& info) { return std::string{info.param.method}; });

struct FramingCase {
    const char* name;
    std::string request;
    const char* answer;       // start of the answer
    const char* robot_target; // what the robot receives; nullptr: nothing
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public Faults, public testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, IsReadAsTheRobotWillReadIt) {
    const auto& c = GetParam();
    robot.on_http([](const test::HttpRequest& req) {
        test::HttpResponse res{http::status::ok, 11};
        res.body() = req.body();
        res.prepare_payload();
        return res;
    });
    auto before = robot.requests().size();
    auto answer = test::raw_exchange(running.port, c.request);
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer.substr(0, 200);
    auto requests = robot.requests();
    ASSERT_GE(requests.size(), before);
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    if (!c.robot_target) {
        EXPECT_TRUE(requests.empty()) << requests.front().target();
        return;
    }
    ASSERT_EQ(requests.size(), 1u);
    const auto& got = requests[0];
    EXPECT_EQ(got.target(), c.robot_target);
    EXPECT_EQ(got.count(http::field::host), 1u);
    EXPECT_EQ(got[http::field::host], "127.0.0.1");
    EXPECT_EQ(got.count("x-trailer"), 0u);
    EXPECT_EQ(got.count(http::field::trailer), 0u);
}

// Appended after the bodies of refused requests. If the proxy misread their framing, it would
// forward this as a request of its own, which the empty-request check catches.
const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Ambiguous or invalid framing gets 400, and a coding before a final chunked gets 501, both
// without forwarding. A trailer's "Host: evil" must not reach the robot's headers. A relative
// target gets 400. An asterisk is accepted only for OPTIONS, which is answered directly with 204.
// An absolute-form target is forwarded as its path and query.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        FramingCase{"chunked with a trailer",
                    "POST /t HTTP/1.1\r\nHost: 127.0.0.1\r\nTrailer: Host, X-Trailer\r\n"
                    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    "3\r\nabc\r\n0\r\nHost: evil\r\nX-Trailer: t\r\n\r\n",
                    "HTTP/1.1 200", "/t"},
        FramingCase{"coding not chunked",
                    "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n" +
                        smuggled,
                    "HTTP/1.1 400", nullptr},
        FramingCase{"chunked not last",
                    "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" +
                        smuggled,
                    "HTTP/1.1 400", nullptr},
        FramingCase{"unknown coding with a length",
                    "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n"
                    "Content-Length: 5\r\n\r\nabcde" + smuggled,
                    "HTTP/1.1 400", nullptr},
        FramingCase{"empty coding list",
                    "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: ,\r\n\r\n" + smuggled,
                    "HTTP/1.1 400", nullptr},
        FramingCase{"chunked in HTTP/1.0",
                    "POST /a HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n",
                    "HTTP/1.1 400", nullptr},
        FramingCase{"another coding before chunked",
                    "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n",
                    "HTTP/1.1 501", nullptr},
        FramingCase{"codings over two fields",
                    "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                    "HTTP/1.1 501", nullptr},
        FramingCase{"relative target under the reserved prefix",
                    "GET proxy/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400", nullptr},
        FramingCase{"relative target", "GET api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400",
                    nullptr},
        FramingCase{"asterisk outside OPTIONS", "GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    "HTTP/1.1 400", nullptr},
        FramingCase{"asterisk for OPTIONS",
                    "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                    "HTTP/1.1 204", nullptr},
        FramingCase{"absolute target",
                    "GET http://x/abs?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                    "HTTP/1.1 200", "/abs?q=1"}),
    test::CaseName{});

// True when the address space grows by more than `limit` within a moment.
bool grows_beyond(std::size_t base, std::size_t limit) {
    // Samples every 10 ms for 500 ms. It returns true at the first sample above base + limit.
    auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
        if (address_space() > base + limit) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The limit is 8 × 200 MiB / 4 = 400 MiB. Buffering every announced body in full would take 1600
// MiB, while 1 KiB each arrives.
TEST_F(Faults, AnnouncedBodiesTakeMemoryOnlyAsTheyArrive) {
    constexpr int peers = 8;
    constexpr std::size_t announced = 200 * 1024 * 1024;
    const std::string kilobyte(1024, 'k');
    std::size_t base_space = address_space();
    // Clients announce large bodies and send a little of them.
    {
        net::io_context io;
        std::vector<tcp::socket> clients;
        for (int i = 0; i < peers; ++i) {
            clients.push_back(test::connect_raw(io, running.port));
            send_all(clients.back(), "POST /big HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                                     "Content-Length: " +
                                         std::to_string(announced) + "\r\n\r\n");
        }
        for (auto& client : clients) {
            // Each client waits for its 100 Continue before sending its kilobyte.
            EXPECT_TRUE(read_head(client).starts_with("HTTP/1.1 100"));
            send_all(client, kilobyte);
        }
        EXPECT_FALSE(grows_beyond(base_space, peers * announced / 4));
        for (auto& client : clients) drop(client, false);
    }
    // So does a robot, for every request: one thread serves them all, as a thread of its own
    // per connection would add its stack and allocator arena to the address space.
    net::io_context robot_io;
    // One thread accepts all eight proxy connections in turn. Each gets a 200 announcing 200 MiB,
    // with 1 KiB sent.
    tcp::acceptor acceptor{robot_io, {net::ip::make_address("127.0.0.1"), 0}};
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(acceptor.local_endpoint().port()).c_str(), 1);
    Flag answered, done;
    std::thread big{[&] {
        std::vector<tcp::socket> held;
        for (int i = 0; i < peers; ++i) {
            held.push_back(acceptor.accept());
            set_receive_timeout(held.back(), 10s);
            read_head(held.back());
            send_all(held.back(), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                      std::to_string(announced) + "\r\n\r\n" + kilobyte);
        }
        answered.raise();
        done.wait();
    }};
    // Retaken after the robot thread has started, so its stack is already in the base.
    base_space = address_space();
    net::io_context io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < peers; ++i) {
        clients.push_back(test::connect_raw(io, running.port));
        send_all(clients.back(), "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    EXPECT_TRUE(answered.wait());
    EXPECT_FALSE(grows_beyond(base_space, peers * announced / 4));
    for (auto& client : clients) drop(client, false);
    done.raise();
    big.join();
    // Drains the error broadcasts from the eight relays that end once both sides close. The result
    // is not checked.
    error_kinds_seen(peers);
}

TEST_F(Faults, StalledRobotHoldsOnlyItsOwnRequest) {
    // Reads the request and then answers nothing until released.
    ScriptedRobot stalled{[](tcp::socket& s, ScriptedRobot& self) {
        read_head(s);
        self.hold();
    }};
    net::io_context io;
    auto waiting = test::connect_raw(io, running.port);
    send_all(waiting, "GET /stalled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Ensures the proxy has reached the robot before the other routes are tried.
    ASSERT_TRUE(stalled.wait_for_connections(1));
    // The control plane, the reserved route and refusals still answer meanwhile.
    EXPECT_EQ(test::http_exchange(running.port, {http::verb::get, "/proxy/x", 11}).result(),
              http::status::not_found);
    EXPECT_TRUE(platform_still_served());
    drop(waiting, false);
    stalled.release();
    // Once released, the script returns and its socket closes without an answer, giving one
    // http-request-execute error.
    EXPECT_EQ(error_kinds_seen(1), std::vector<std::string>{"http-request-execute"});
}

TEST_F(Faults, ClientLeavingWhileTheRobotHandshakeStallsEndsTheRelaySession) {
    // Never answers the upgrade it is sent.
    ScriptedRobot stalled{[](tcp::socket&, ScriptedRobot& self) { self.hold(); }};
    // Taken after the robot exists, so its accept thread is already counted.
    Resources before = resources_now();
    for (bool reset : {false, true}) {
        net::io_context io;
        // open_raw_ws expects 101, so the client leg is switched while the robot leg is still
        // unanswered.
        auto ws = open_raw_ws(io, running.port, "/stream");
        drop(ws, reset);
    }
    ASSERT_TRUE(stalled.wait_for_connections(2));
    // Only the robot's two held connections, each on a thread of its own, may stay.
    Resources allowed{before.fds + 2, before.threads + 2};
    Resources now{};
    EXPECT_TRUE(settles_to(allowed, now, 5s))
        << "while the robot stalls: descriptors " << allowed.fds << " -> " << now.fds;
    stalled.release();
}

struct FrameFault {
    const char* name;
    std::string bytes;
};

void PrintTo(const FrameFault& c, std::ostream* os) { *os << c.name; }

class InvalidFrames : public Faults, public testing::WithParamInterface<FrameFault> {};

// On the control plane, the server's first message is read first, so the fault hits an established
// session. Afterwards, no robot session may remain, nothing may be passed to the robot, no error
// may be broadcast, and no proxy/errors event may be recorded.
TEST_P(InvalidFrames, EndOnlyTheirOwnSessionSilently) {
    const auto& c = GetParam();
    for (std::string_view target : {"/proxy/status", "/stream"}) {
        net::io_context io;
        auto ws = open_raw_ws(io, running.port, target);
        // The session is fully up (its first message sent) before the fault.
        if (target == "/proxy/status") {
            ASSERT_TRUE(read_frame(ws)) << c.name;
        }
        send_all(ws, c.bytes);
        EXPECT_TRUE(reads_to_end(ws)) << c.name << " on " << target;
    }
    EXPECT_TRUE(robot.wait_for_ws_open_sessions(0));
    EXPECT_TRUE(robot.ws_texts().empty());
    EXPECT_TRUE(error_kinds_seen(0).empty());
    EXPECT_TRUE(app().events_named("proxy/errors").empty());
}

// Among these cases, a control frame over 125 bytes or without FIN is invalid, and so is a close
// payload of exactly one byte. The two length cases declare 2^63 − 1 and all 64 bits set, with
// nothing following.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidFrames,
    testing::Values(
        FrameFault{"unmasked", frame(fin | op_text, "hello", false)},
        FrameFault{"reserved opcode", frame(fin | 0x3, "x")},
        FrameFault{"reserved bit", frame(fin | rsv1 | op_text, "x")},
        FrameFault{"long control frame", frame(fin | op_ping, std::string(200, 'p'))},
        FrameFault{"fragmented control frame", frame(op_ping, "p")},
        FrameFault{"continuation first", frame(fin | op_cont, "x")},
        FrameFault{"new message inside a fragmented one",
                   frame(op_text, "ab") + frame(fin | op_text, "cd")},
        FrameFault{"invalid UTF-8", frame(fin | op_text, "ok \xC3\x28 bad")},
        FrameFault{"invalid UTF-8 across fragments",
                   frame(op_text, "\xE2\x82") + frame(fin | op_cont, "\x28")},
        FrameFault{"surrogate in UTF-8", frame(fin | op_text, "\xED\xA0\x80")},
        FrameFault{"huge length", frame(fin | op_text, "", true, 0x7FFFFFFFFFFFFFFFull)},
        FrameFault{"length with the top bit", frame(fin | op_text, "", true, ~0ull)},
        FrameFault{"close with one byte", frame(fin | op_close, "x")},
        FrameFault{"close with a bad code", frame(fin | op_close, std::string{"\x03\xE7", 2})},
        FrameFault{"close with bad UTF-8 reason",
                   frame(fin | op_close, std::string{"\x03\xE8\xFF", 3})}),
    test::CaseName{});

TEST_F(Faults, OversizedMessagesEndTheirSession) {
    // The control plane reads commands of up to 1 MiB; the relay up to the WebSocket default.
    struct Case {
        const char* target;
        std::size_t size;
    };
    // Sizes just over each bound. Only 64 KiB of payload follows the header before the close is
    // expected.
    for (auto c : {Case{"/proxy/status", 1024 * 1024 + 1}, Case{"/stream", 17 * 1024 * 1024}}) {
        net::io_context io;
        auto ws = open_raw_ws(io, running.port, c.target);
        // Declared up front: the server refuses before the payload is all there.
        send_all(ws, frame(fin | op_text, "", true, c.size));
        send_all(ws, std::string(64 * 1024, 'a'));
        EXPECT_TRUE(reads_to_end(ws)) << c.target;
    }
    // The same size in fragments is refused too.
    net::io_context io;
    auto ws = open_raw_ws(io, running.port, "/proxy/status");
    std::string piece(256 * 1024, 'a');
    // Four 256 KiB fragments make exactly 1 MiB, and the final byte makes it 1 MiB + 1, matching
    // the single-frame case.
    for (int i = 0; i < 4; ++i) send_all(ws, frame(i == 0 ? op_text : op_cont, piece));
    send_all(ws, frame(fin | op_cont, "x"));
    EXPECT_TRUE(reads_to_end(ws));
}

TEST_F(Faults, FragmentedMessagesWithPingsBetweenArriveWhole) {
    const std::string command = R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})";
    net::io_context io;
    auto ws = open_raw_ws(io, running.port, "/proxy/status");
    // The command is split at bytes 10 and 30, with a ping between the first two fragments.
    // Control frames may interleave with a fragmented message.
    send_all(ws, frame(op_text, command.substr(0, 10)) + frame(fin | op_ping, "in between") +
                     frame(op_cont, command.substr(10, 20)) +
                     frame(fin | op_cont, command.substr(30)));
    // The platform client sees the command's effect: the robot address announced.
    auto announced = platform.read_json();
    EXPECT_EQ(announced.at("type"), "ip");

    auto relay = open_raw_ws(io, running.port, "/stream");
    ASSERT_TRUE(robot.wait_for_ws_sessions(1));
    // The relay's fragments join to "fragmented " followed by a multibyte UTF-8 sequence that lies
    // whole in the last fragment.
    send_all(relay, frame(op_text, "frag") + frame(fin | op_ping, "") + frame(op_cont, "men") +
                        frame(fin | op_cont, "ted \xE2\x82\xAC"));
    ASSERT_TRUE(robot.wait_for_ws_texts(1));
    EXPECT_EQ(robot.ws_texts()[0], "fragmented \xE2\x82\xAC");
    drop(ws, false);
    drop(relay, false);
}

// Pings carry "0" to "2999", so the pongs' order can be checked. The trailing text is "{}" on the
// control plane, which must draw the unprocessable-command reply, and plain text on the relay,
// which must reach the robot.
TEST_F(Faults, PingFloodsAreAnsweredAndNeverPassedOn) {
    constexpr int pings = 3000;
    for (std::string_view target : {"/proxy/status", "/stream"}) {
        net::io_context io;
        auto ws = open_raw_ws(io, running.port, target);
        std::string flood;
        for (int i = 0; i < pings; ++i) flood += frame(fin | op_ping, std::to_string(i));
        send_all(ws, flood);
        send_all(ws, frame(fin | op_text, target == "/stream" ? "after the flood" : "{}"));
        // Every ping gets its pong, in order, then the session still works.
        std::string bytes;
        std::vector<Frame> frames;
        set_receive_timeout(ws, 10s);
        auto until = std::chrono::steady_clock::now() + 10s;
        std::size_t pongs = 0;
        bool replied = false;
        char buf[16 * 1024];
        // Each recv() triggers a reparse of all bytes so far, so pongs and `replied` are recounted
        // from scratch. On the relay no reply is expected, so `replied` starts true there. The
        // loop stops when both conditions hold, or at close, error or the deadline.
        while (std::chrono::steady_clock::now() < until && !(pongs == pings && replied)) {
            auto n = ::recv(ws.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
            frames = split_frames(bytes);
            pongs = 0;
            replied = target == "/stream";
            for (auto& f : frames) {
                if (f.opcode == op_pong) {
                    EXPECT_EQ(f.payload, std::to_string(pongs)) << target;
                    ++pongs;
                }
                if (f.opcode == op_text &&
                    f.payload.find("unprocessable-command") != std::string::npos)
                    replied = true;
            }
        }
        EXPECT_EQ(pongs, static_cast<std::size_t>(pings)) << target;
        EXPECT_TRUE(replied) << target;
        if (target == "/stream") {
            ASSERT_TRUE(robot.wait_for_ws_texts(1));
            EXPECT_EQ(robot.ws_texts(), std::vector<std::string>{"after the flood"});
        }
        drop(ws, false);
    }
}

struct RobotWsFault {
    const char* name;
    std::string bytes; // written by the robot after the handshake
};

void PrintTo(const RobotWsFault& c, std::ostream* os) { *os << c.name; }

class RobotWsFaults : public Faults, public testing::WithParamInterface<RobotWsFault> {};

TEST_P(RobotWsFaults, EndTheRelaySessionSilently) {
    const auto& c = GetParam();
    // Beast completes the robot side of the handshake over the same socket, then the raw bytes are
    // written. read_some waits for the relay's close frame, or the session's 10 s receive timeout.
    ScriptedRobot bad{[&](tcp::socket& s, ScriptedRobot&) {
        websocket::stream<tcp::socket&> ws{s};
        boost::system::error_code ec;
        ws.accept(ec);
        if (ec) return;
        send_all(s, c.bytes);
        // The relay fails the robot leg with a close frame and waits for the robot to close.
        char buf[64];
        s.read_some(net::buffer(buf), ec);
    }};
    test::WsClient client{running.port, "/stream"};
    EXPECT_TRUE(client.wait_closed()) << c.name;
    EXPECT_TRUE(error_kinds_seen(0).empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RobotWsFaults,
    testing::Values(RobotWsFault{"masked frame", frame(fin | op_text, "hi", true)},
                    RobotWsFault{"reserved opcode", frame(fin | 0xB, "", false)},
                    RobotWsFault{"invalid UTF-8", frame(fin | op_text, "\xFF\xFE", false)},
                    RobotWsFault{"huge length", frame(fin | op_text, "", false, ~0ull >> 1)},
                    RobotWsFault{"garbage", std::string{"\x00\x00\x00\x00 not a frame", 16}}),
    test::CaseName{});

TEST_F(Faults, RobotAnsweringTheUpgradeWrongly) {
    struct Case {
        const char* name;
        std::string answer;
        const char* kind;
    };
    // Each case gets a fresh ScriptedRobot, which repoints the robot port. Its destructor joins
    // its threads before the next case starts. A reset before any answer is reported as
    // ws-upgrade-request, and a wrong answer as ws-upgrade.
    const Case cases[] = {
        {"reset", "", "ws-upgrade-request"},
        {"plain 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "ws-upgrade"},
        {"101 without accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "ws-upgrade"},
        {"megabytes of headers", garbage_headers(4 * 1024 * 1024), "ws-upgrade"},
    };
    for (const auto& c : cases) {
        ScriptedRobot bad{[&](tcp::socket& s, ScriptedRobot&) {
            read_head(s);
            // An empty answer stands for resetting the connection without replying.
            if (c.answer.empty())
                drop(s, true);
            else
                send_all(s, c.answer);
        }};
        test::WsClient client{running.port, "/stream"};
        EXPECT_TRUE(client.wait_closed()) << c.name;
        EXPECT_EQ(error_kinds_seen(1), std::vector<std::string>{c.kind}) << c.name;
    }
}

} // namespace
} // namespace quibel
