// Control-plane sessions over real WebSocket clients on loopback.
#include "app/core.hpp"

#include "support/peers.hpp"

#include <gtest/gtest.h>

namespace quibel {
namespace {

using test::app;
using test::WsClient;
namespace json = boost::json;
namespace http = boost::beast::http;

constexpr auto quiet = std::chrono::milliseconds(300);

// Unoptimised and sanitized builds run several times slower; reading a huge command with a
// search per name took over a minute even optimised.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr auto huge_command_bound = std::chrono::seconds(8);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr auto huge_command_bound = std::chrono::seconds(8);
#else
constexpr auto huge_command_bound = std::chrono::seconds(1);
#endif
#else
constexpr auto huge_command_bound = std::chrono::seconds(1);
#endif

class ControlPlane : public testing::Test, test::FreshApp {
protected:
    test::Diagnostics diagnostics;
    test::RunningCore running{0};
};

TEST_F(ControlPlane, FirstMessageSummarisesTheState) {
    WsClient a{running.port};
    EXPECT_EQ(a.read(), R"({"type":"proxy_status","version":1,"status":false,"ip":null})");
    running.set_ip(net::ip::make_address("192.168.1.20"));
    running.set_proxy(true);
    WsClient b{running.port};
    EXPECT_EQ(b.read(), R"({"type":"proxy_status","version":1,"status":true,"ip":"192.168.1.20"})");
}

TEST_F(ControlPlane, SetIpReachesEveryClientThePageAndTheState) {
    WsClient a{running.port};
    WsClient b{running.port};
    a.read();
    b.read();
    for (int round = 0; round < 2; ++round) {
        a.send(R"({"type":"ip","action":"set","payload":{"ip":"192.168.1.20"}})");
        const char* want = R"({"type":"ip","action":"set","payload":{"ip":"192.168.1.20"}})";
        EXPECT_EQ(a.read(), want);
        EXPECT_EQ(b.read(), want);
        ASSERT_TRUE(app().wait_for("proxy/ip", round + 1));
    }
    for (auto& e : app().events_named("proxy/ip"))
        EXPECT_EQ(json::serialize(e.payload), R"({"ip":"192.168.1.20"})");
    EXPECT_EQ(json::serialize(get_proxy_state(running.core.proxy_state)),
              R"({"status":false,"ip":"192.168.1.20"})");
    // No relay session listens: reported, and the command still answered.
    EXPECT_EQ(diagnostics.count_containing(
                  "Error while requesting to shutdown websockets. Probably no client is "
                  "connected. Error: channel closed"),
              2u);

    a.send(R"({"type":"ip","action":"set","payload":{}})");
    EXPECT_EQ(b.read(), R"({"type":"ip","action":"set","payload":{"ip":null}})");
    ASSERT_TRUE(app().wait_for("proxy/ip", 3));
    EXPECT_EQ(json::serialize(app().events_named("proxy/ip")[2].payload), R"({"ip":null})");

    a.send(R"({"type":"ip","action":"set","payload":{"ip":"fe80::1"}})");
    EXPECT_EQ(b.read(), R"({"type":"ip","action":"set","payload":{"ip":"fe80::1"}})");
}

TEST_F(ControlPlane, BadCommandsAreAnsweredToTheSenderOnly) {
    WsClient a{running.port};
    WsClient b{running.port};
    a.read();
    b.read();
    a.send("hello");
    EXPECT_EQ(a.read(),
              R"({"type":"error","action":"raise","payload":{"error_code":"unprocessable-command","error_message":"Unprocessable command, please check your command and try again.","payload":null}})");
    a.send(R"({"type":"status","action":"set","payload":{"status":true}})");
    EXPECT_EQ(a.read(),
              R"({"type":"error","action":"raise","payload":{"error_code":"invalid-command","error_message":"Invalid command, please check your command and try again.","payload":null}})");
    EXPECT_EQ(b.read(quiet), std::nullopt);
    EXPECT_EQ(app().events().size(), 1u) << "only the server status reaches the page";
    EXPECT_FALSE(running.core.proxy_state->with([](ProxyState& s) { return s.status; }));
}

TEST_F(ControlPlane, BinaryPingAndPongAreIgnored) {
    WsClient a{running.port};
    a.read();
    a.send_binary(R"({"type":"ip","action":"set","payload":{"ip":"10.0.0.1"}})");
    a.ping();
    a.pong();
    EXPECT_EQ(a.read(quiet), std::nullopt);
    // Still served, in order.
    a.send(R"({"type":"ip","action":"set","payload":{"ip":"10.0.0.2"}})");
    EXPECT_EQ(a.read(), R"({"type":"ip","action":"set","payload":{"ip":"10.0.0.2"}})");
}

TEST_F(ControlPlane, CommandsFromOneClientAreServedInOrder) {
    WsClient a{running.port};
    a.read();
    for (int i = 1; i <= 50; ++i)
        a.send(R"({"type":"ip","action":"set","payload":{"ip":"10.0.0.)" + std::to_string(i) +
               R"("}})");
    for (int i = 1; i <= 50; ++i) {
        auto msg = a.read_json();
        EXPECT_EQ(msg.at("payload").at("ip"), json::value("10.0.0." + std::to_string(i)));
    }
}

TEST_F(ControlPlane, NoClientMeansALineForEachBroadcast) {
    start_proxy(running.core.proxy_state);
    EXPECT_TRUE(diagnostics.wait_for_line(
        "Error while sending event to ws. Probably no quibel-activities client is connected. "
        "Event: Status(EventContent { action: Set, payload: StatusEvent { status: true } }), "
        "Error: channel closed"));
}

TEST_F(ControlPlane, LaggingClientIsEndedWhileOthersKeepEveryEvent) {
    // The slow client stops reading; once the connection's buffers are full its queue fills,
    // its forwarder waits, and the channel moves on without it.
    WsClient slow{running.port, "/proxy/status", 1024};
    WsClient fast{running.port};
    slow.read();
    fast.read();
    auto& events = running.core.events_tx;
    ASSERT_EQ(events.receiver_count(), 2u);
    constexpr int batch = 16;
    constexpr int most = 400000;
    int sent = 0;
    while (events.receiver_count() == 2 && sent < most) {
        for (int i = 0; i < batch; ++i, ++sent)
            broadcast_event_to_ws(events, Event::status_set(sent % 2 == 0));
        for (int i = sent - batch; i < sent; ++i) {
            auto msg = fast.read_json();
            ASSERT_EQ(msg.at("payload").at("status"), i % 2 == 0) << i;
        }
    }
    ASSERT_EQ(events.receiver_count(), 1u) << "the slow session never fell behind";
    // What was sent before it fell behind arrives, then the connection ends.
    int received = 0;
    while (slow.read(std::chrono::seconds(5))) ++received;
    EXPECT_LT(received, sent);
    EXPECT_TRUE(slow.wait_closed(std::chrono::seconds(1)));
    running.set_proxy(true);
    EXPECT_EQ(fast.read_json().at("payload").at("status"), true);
}

TEST_F(ControlPlane, VanishedClientGivesErr005AfterItsLine) {
    if (test::wine_runs_this_process()) GTEST_SKIP() << test::wine_keeps_pending_sends;
    // A client that sends bad commands and reads nothing: the replies fill its connection,
    // the writer waits, the queue fills and the reader waits on it, so the server stops
    // reading. A reset then fails the pending write, with no read racing to notice it first.
    WsClient a{running.port, "/proxy/status", 1024};
    bool stalled = false;
    for (int i = 0; i < 2'000'000 && !stalled; ++i)
        stalled = !a.try_send("hello", std::chrono::milliseconds(500));
    ASSERT_TRUE(stalled) << "the server never stopped reading";
    a.close(true);
    ASSERT_TRUE(app().wait_for("proxy/errors", 1));
    auto errors = app().events_named("proxy/errors");
    EXPECT_EQ(json::serialize(errors[0].payload),
              R"({"error_code":"ERR005","error_message":"Quibel Proxy failed to connect to Quibel Activities","payload":null})");
    EXPECT_EQ(diagnostics.count_containing(
                  "Error when sending event to quibel-activities client: "),
              1u);
}

TEST_F(ControlPlane, StalledCommandReaderGoesOnOnceTheClientReads) {
    if (test::wine_runs_this_process()) GTEST_SKIP() << test::wine_paces_blocked_sends;
    // As above, until the server stops reading; then the client reads, and every command
    // gets its reply, once and in order, and the session goes on.
    WsClient a{running.port, "/proxy/status", 1024};
    const std::string_view commands[] = {"hello",
                                         R"({"type":"status","action":"set","payload":{"status":true}})"};
    const char* kinds[] = {"unprocessable-command", "invalid-command"};
    int sent = 0;
    bool stalled = false;
    // Bounded in time too: a server that goes on reading fails here, not at the run's limit.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (; sent < 2'000'000 && !stalled && std::chrono::steady_clock::now() < give_up; ++sent)
        stalled = !a.try_send(commands[sent % 2], std::chrono::milliseconds(500));
    ASSERT_TRUE(stalled) << "the server never stopped reading (" << sent << " commands sent)";
    EXPECT_EQ(a.read_json().at("type"), "proxy_status");
    // The last command is still being written; reading lets it through.
    for (int i = 0; i < sent; ++i) {
        auto reply = a.read_json();
        ASSERT_EQ(reply.at("payload").at("error_code"), kinds[i % 2]) << i << " of " << sent;
    }
    EXPECT_EQ(a.read(quiet), std::nullopt);
    running.set_proxy(true);
    EXPECT_EQ(a.read_json().at("payload").at("status"), true);
}

TEST_F(ControlPlane, HugeCommandsAreReadInLinearTimeWhileOthersAreServed) {
    // Just under the 1 MiB limit, 80,000 distinct member names, on two sessions at once.
    std::string command = R"({"type":"status","action":"set","payload":{"status":true})";
    for (int i = 0; i < 80'000; ++i) {
        auto digits = std::to_string(i);
        command += ",\"m" + std::string(6 - digits.size(), '0') + digits + "\":0";
    }
    command += "}";
    ASSERT_LT(command.size(), 1024u * 1024u);
    WsClient a{running.port};
    WsClient b{running.port};
    a.read();
    b.read();
    auto start = std::chrono::steady_clock::now();
    a.send(command);
    b.send(command);
    test::HttpRequest preflight{http::verb::options, "/api/info", 11};
    preflight.set(http::field::origin, "http://example.test");
    preflight.set(http::field::access_control_request_method, "GET");
    EXPECT_EQ(test::http_exchange(running.port, preflight).result(), http::status::no_content);
    for (auto* c : {&a, &b})
        EXPECT_EQ(c->read_json().at("payload").at("error_code"), "invalid-command");
    EXPECT_LT(std::chrono::steady_clock::now() - start, huge_command_bound);
}

TEST_F(ControlPlane, PromptReadersKeepUpWithBurstsOfErrors) {
    // Pipelined requests while the proxy is off: each broadcasts an error, faster than the
    // loops hand events on. Clients that keep reading get every one and stay connected.
    constexpr std::size_t clients = 4;
    std::vector<std::unique_ptr<WsClient>> readers;
    for (std::size_t c = 0; c < clients; ++c) {
        readers.push_back(std::make_unique<WsClient>(running.port));
        readers.back()->read();
    }
    for (int round = 0; round < 3; ++round) {
        for (int burst : {50, 200}) {
            std::string requests;
            for (int i = 1; i <= burst; ++i)
                requests += std::string{"GET /burst HTTP/1.1\r\nHost: 127.0.0.1\r\n"} +
                            (i == burst ? "Connection: close\r\n\r\n" : "\r\n");
            std::vector<int> received(clients, 0);
            std::vector<std::thread> threads;
            for (std::size_t c = 0; c < clients; ++c)
                threads.emplace_back([&, c] {
                    while (received[c] < burst) {
                        auto text = readers[c]->read();
                        if (!text) return;
                        if (text->find("proxy-not-running-http") != std::string::npos)
                            ++received[c];
                    }
                });
            test::raw_exchange(running.port, requests);
            for (auto& t : threads) t.join();
            for (std::size_t c = 0; c < clients; ++c)
                ASSERT_EQ(received[c], burst) << "client " << c << ", round " << round;
        }
    }
    EXPECT_EQ(running.core.events_tx.receiver_count(), clients);
}

TEST_F(ControlPlane, ManyClientsSeeBroadcastsInTheSameOrder) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<WsClient>(running.port));
        clients.back()->read();
    }
    for (int i = 0; i < 10; ++i) running.set_proxy(i % 2 == 1);
    for (auto& c : clients)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(c->read_json().at("payload").at("status"), i % 2 == 1);
}

} // namespace
} // namespace quibel
