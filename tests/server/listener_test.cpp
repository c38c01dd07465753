// The local server's start attempts, its status and what it answers over the wire.
#include "server/listener.hpp"

#include "app/core.hpp"

#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace quibel {
namespace {

namespace http = boost::beast::http;
using test::app;

class ServerLifecycle : public testing::Test {
protected:
    // Clearing the shared test app before each test lets the tests index "server/status" events
    // from 0 and count them exactly.
    void SetUp() override { app().reset(); }
};

TEST_F(ServerLifecycle, AnnouncesRunningBeforeServing) {
    test::Diagnostics diagnostics;
    test::RunningCore running{0};
    ASSERT_TRUE(app().wait_for("server/status"));
    auto events = app().events_named("server/status");
    // A start that succeeds is announced once, and its payload reports port 0 as passed to
    // RunningCore.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(boost::json::serialize(events[0].payload),
              R"({"port":0,"is_running":true,"error_reason":null})");
    // The status kept in the core must serialize to the same JSON that was announced.
    EXPECT_EQ(get_server_status(running.core.server_status), events[0].payload);
    // Serving: a plain request under /proxy gets the empty 404.
    auto res = test::http_exchange(running.port, {http::verb::get, "/proxy/status", 11});
    EXPECT_EQ(res.result(), http::status::not_found);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res.count("access-control-allow-origin"), 0u);
    // A normal start writes nothing to diagnostics.
    EXPECT_TRUE(diagnostics.lines().empty());
}

TEST_F(ServerLifecycle, TakenPortReportsPortInUseSilentlyAndRetryRecovers) {
    test::Diagnostics diagnostics;
    auto port = test::free_port();
    // Both the io_context and the acceptor sit in optionals so the port can be released mid-test
    // with reset.
    std::optional<boost::asio::io_context> io{std::in_place};
    std::optional<test::tcp::acceptor> holder{std::in_place, *io,
                                             test::tcp::endpoint{net::ip::make_address("127.0.0.1"), port}};
    // The core is built with false here, and spawn_server below makes the start attempt, which
    // then meets the taken port.
    test::RunningCore running{port, false};
    spawn_server(running.core);
    ASSERT_TRUE(app().wait_for("server/status"));
    EXPECT_EQ(boost::json::serialize(app().events_named("server/status")[0].payload),
              "{\"port\":" + std::to_string(port) +
                  ",\"is_running\":false,\"error_reason\":\"port_already_in_use\"}");
    // A port conflict is reported only through the status event, with no diagnostics line.
    EXPECT_TRUE(diagnostics.lines().empty());

    holder.reset();
    // Once the holder is gone, the retry succeeds, and its value is JSON null.
    auto result = retry_start_server(running.core);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_null());
    // The retry adds a second status event, so the test waits for two and checks index 1.
    ASSERT_TRUE(app().wait_for("server/status", 2));
    EXPECT_EQ(app().events_named("server/status")[1].payload.at("is_running"), true);

    // Retrying while running is refused with this exact error text, and the running status stays
    // as it is.
    auto again = retry_start_server(running.core);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "server is already running");
}

TEST_F(ServerLifecycle, OverlappingAttemptsNeverOverwriteRunning) {
    auto port = test::free_port();
    test::RunningCore running{port, false};
    // Eight start attempts race for one port, and at most one can bind it; the losers must not
    // record a failure over the winner.
    for (int i = 0; i < 8; ++i)
        spawn_server(running.core);
    ASSERT_TRUE(app().wait_for("server/status"));
    // Give the losers every chance to finish, then the status must still read running.
    test::WsClient probe{port};
    probe.read_json();
    for (auto& e : app().events_named("server/status"))
        EXPECT_EQ(e.payload.at("is_running"), true) << boost::json::serialize(e.payload);
    // The core's status is read through its with accessor, so this checks shared state and not
    // only the announced events.
    EXPECT_TRUE(running.core.server_status->with([](ServerStatus& s) { return s.is_running; }));
}

// Every address of this machine but 127.0.0.1: IPv6 loopback, the rest of 127/8, and each
// interface address (other machines reach the proxy through those).
std::vector<net::ip::address> addresses_not_served() {
    std::vector<net::ip::address> out{net::ip::make_address("::1"),
                                      net::ip::make_address("127.0.0.2")};
    ifaddrs* list = nullptr;
    // If getifaddrs fails, only the two fixed addresses are tested, and nothing is freed.
    if (getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            // s_addr is in network byte order, and address_v4 takes a host-order integer, hence
            // ntohl.
            net::ip::address_v4 v4{ntohl(a->sin_addr.s_addr)};
            if (v4 != net::ip::make_address_v4("127.0.0.1")) out.emplace_back(v4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            net::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), a->sin6_addr.s6_addr, bytes.size());
            // The scope id is kept, so a link-local IPv6 address gets its interface and a connect
            // to it can be attempted.
            out.emplace_back(net::ip::address_v6{bytes, a->sin6_scope_id});
        }
    }
    freeifaddrs(list);
    return out;
}

TEST_F(ServerLifecycle, ListensOnIpv4LoopbackOnly) {
    test::RunningCore running{0};
    boost::asio::io_context io;
    for (const auto& address : addresses_not_served()) {
        test::tcp::socket socket{io};
        boost::system::error_code ec;
        socket.connect({address, running.port}, ec);
        // Each connect must fail; the error_code overload lets the loop go on past a failure.
        EXPECT_TRUE(ec) << address.to_string() << " is served";
    }
    test::tcp::socket served{io};
    served.connect({net::ip::make_address("127.0.0.1"), running.port});
}

struct RawCase {
    const char* name;
    std::string request;
    const char* status_line; // expected start of the answer; empty: no answer at all
};

// gtest uses PrintTo to name the parameter, which keeps the raw request bytes out of failure
// messages.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class BadRequests : public testing::TestWithParam<RawCase> {};

TEST_P(BadRequests, GetAClearAnswerAndLeaveTheServerServing) {
    test::RunningCore running{0};
    const auto& c = GetParam();
    auto answer = test::raw_exchange(running.port, c.request, std::chrono::seconds(5));
    // Only the start of the answer is compared, and up to 80 bytes are printed on failure.
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer.substr(0, 80);
    // After each malformed request, a fresh connection must still get the normal empty 404 under
    // /proxy.
    auto res = test::http_exchange(running.port, {http::verb::get, "/proxy", 11});
    EXPECT_EQ(res.result(), http::status::not_found) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequests,
    testing::Values(
        RawCase{"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 400"},
        RawCase{"huge header",
                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100 * 1024, 'a') +
                    "\r\n\r\n",
                "HTTP/1.1 431"},
        RawCase{"bad chunk",
                "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                "HTTP/1.1 400"},
        RawCase{"bad content length", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
                "HTTP/1.1 400"},
        RawCase{"too large body",
                "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999999\r\n\r\n",
                "HTTP/1.1 413"},
        RawCase{"broken upgrade key",
                "GET /proxy/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: "
                "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                "bm90IGEgc2l4dGVlbi1ieXRlIGtleSBhdCBhbGw=\r\n\r\n",
                "HTTP/1.1 400"},
        RawCase{"body cut off", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc",
                "HTTP/1.1 400"},
        RawCase{"unknown method", "BREW /pot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404"}),
    test::CaseName{});

// The OPTIONS request carries an Origin and a requested method, and the server must answer it
// itself with 204, echo that origin, allow credentials and send no body.
TEST(Preflight, AnsweredOverTheWireWhateverTheProxyState) {
    app().reset();
    test::RunningCore running{0};
    test::HttpRequest req{http::verb::options, "/api/info", 11};
    req.set(http::field::origin, "http://localhost:5173");
    req.set(http::field::access_control_request_method, "POST");
    auto res = test::http_exchange(running.port, req);
    EXPECT_EQ(res.result(), http::status::no_content);
    EXPECT_EQ(res["access-control-allow-origin"], "http://localhost:5173");
    EXPECT_EQ(res["access-control-allow-credentials"], "true");
    EXPECT_TRUE(res.body().empty());
}

} // namespace
} // namespace quibel
