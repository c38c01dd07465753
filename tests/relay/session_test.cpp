// The robot WebSocket relay over real clients and a robot on loopback.
#include "relay/session.hpp"

#include "support/peers.hpp"

#include <gtest/gtest.h>


namespace quibel {
namespace {

using test::app;
using test::WsClient;
namespace json = boost::json;
namespace beast = boost::beast;

namespace websocket = beast::websocket;
namespace http = beast::http;
using test::tcp;
using test::set_receive_timeout;

// Reads what the peer sends until it drops the connection or the time is up.
std::string read_until_dropped(tcp::socket& socket, std::chrono::milliseconds limit) {
    set_receive_timeout(socket, limit);
    std::string bytes;
    char buf[4096];
    for (;;) {
        auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) return bytes;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

// A close frame with the code 1000, as a server sends it and as a client does (masked, with
// a zero key).
constexpr std::string_view server_close{"\x88\x02\x03\xE8", 4};
constexpr std::string_view client_close{"\x88\x82\x00\x00\x00\x00\x03\xE8", 8};

// A robot for one connection, run by a script on a thread of its own.
class OneShotRobot {
public:
    explicit OneShotRobot(std::function<void(tcp::socket&)> script)
        : acceptor_{io_, {net::ip::make_address("127.0.0.1"), 0}} {
        setenv("ROBOT_PORT_LOCALHOST", std::to_string(acceptor_.local_endpoint().port()).c_str(),
               1);
        thread_ = std::thread{[this, script = std::move(script)] {
            boost::system::error_code ec;
            tcp::socket socket{io_};
            acceptor_.accept(socket, ec);
            if (!ec) script(socket);
        }};
    }

    ~OneShotRobot() {
        // Wakes an accept still waiting.
        test::wake_accept(acceptor_);
        thread_.join();
    }

private:
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

class Relay : public testing::Test, test::FreshApp {
protected:
    void SetUp() override {
        setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot.port()).c_str(), 1);
        platform.read();
    }

    void TearDown() override { unsetenv("ROBOT_PORT_LOCALHOST"); }

    void turn_on() {
        running.set_ip(net::ip::make_address("127.0.0.1"));
        running.set_proxy(true);
        platform.read();
    }

    test::Diagnostics diagnostics;
    test::Robot robot;
    test::RunningCore running{0};
    WsClient platform{running.port};
};

TEST_F(Relay, RefusalsAre404WithOneEventAndTheOffCheckWins) {
    struct Case {
        bool on;
        const char* kind;
    };
    for (auto c : {Case{false, "proxy-not-running-ws"}, Case{true, "no-ip-ws"}}) {
        if (c.on) {
            running.set_proxy(true);
            platform.read();
        }
        auto answer = test::raw_exchange(
            running.port,
            "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
        EXPECT_NE(answer.find("\r\n\r\n"), std::string::npos);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "empty body";
        auto event = platform.read_json();
        EXPECT_EQ(event.at("payload").at("error_code"), c.kind);
    }
    EXPECT_EQ(robot.ws_sessions(), 0u);
    EXPECT_EQ(diagnostics.count_containing("Error when sending message"), 0u);
}

TEST_F(Relay, TextTravelsBothWaysInOrderAndBinaryIsDropped) {
    turn_on();
    robot.set_ws_echo(false);
    WsClient client{running.port, "/a/b?x=1&y=2"};
    ASSERT_TRUE(robot.wait_for_ws_sessions(1));
    auto upgrade = robot.upgrade_requests()[0];
    std::string target{upgrade.target()};
    EXPECT_TRUE(target == "/a/b?x=1&y=2" || target == "/a/b?y=2&x=1") << target;
    EXPECT_EQ(upgrade.count(http::field::origin), 0u);
    EXPECT_EQ(upgrade.count(http::field::cookie), 0u);

    for (int i = 0; i < 100; ++i) client.send("up " + std::to_string(i));
    client.send_binary("binary");
    client.send("\u00e9t\u00e9 \U0001F916");
    ASSERT_TRUE(robot.wait_for_ws_texts(101));
    auto texts = robot.ws_texts();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(texts[i], "up " + std::to_string(i));
    EXPECT_EQ(texts[100], "\u00e9t\u00e9 \U0001F916");

    robot.ws_send_to_all("bin", true);
    for (int i = 0; i < 100; ++i) robot.ws_send_to_all("down " + std::to_string(i));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(client.read(), "down " + std::to_string(i));
    EXPECT_EQ(diagnostics.count_containing("Error when sending message"), 0u);
}

TEST_F(Relay, MessagesOfEverySizeArriveWholeBothWays) {
    // Each leg's buffer starts a message with one byte of room and grows from the header;
    // sizes around the frame-length forms and past the room kept between messages.
    turn_on();
    WsClient client{running.port, "/echo"};
    ASSERT_TRUE(robot.wait_for_ws_sessions(1));
    for (std::size_t size : {0, 1, 2, 125, 126, 127, 65535, 65536, 70000, 200000, 3, 0, 64}) {
        std::string text(size, 'a');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
        client.send(text);
        auto back = client.read();
        ASSERT_TRUE(back) << size;
        EXPECT_EQ(back->size(), size);
        EXPECT_TRUE(*back == text) << size;
    }
}

TEST_F(Relay, PathWithoutQueryReachesTheRobotWithoutOne) {
    turn_on();
    WsClient client{running.port, "/a%20b/c"};
    client.send("ping?");
    EXPECT_EQ(client.read(), "ping?");
    EXPECT_EQ(robot.upgrade_requests()[0].target(), "/a%20b/c");
}

TEST_F(Relay, EveryStateChangeEndsRunningSessions) {
    turn_on();
    using Change = std::function<void()>;
    const Change changes[] = {
        [&] { running.set_proxy(true); },
        [&] { running.set_proxy(false); },
        [&] {
            WsClient setter{running.port};
            setter.read();
            setter.send(R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})");
            setter.read();
        },
    };
    for (const auto& change : changes) {
        running.set_proxy(true);
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<WsClient>(running.port, "/s"));
            clients.back()->send("hello");
            ASSERT_EQ(clients.back()->read(), "hello");
        }
        change();
        for (auto& c : clients) EXPECT_TRUE(c->wait_closed());
        EXPECT_TRUE(robot.wait_for_ws_open_sessions(0));
    }
}

TEST_F(Relay, ClosingEitherLegDropsTheOther) {
    turn_on();
    {
        WsClient client{running.port, "/x"};
        client.send("a");
        client.read();
        client.close();
        EXPECT_TRUE(robot.wait_for_ws_open_sessions(0));
    }
    WsClient client{running.port, "/y"};
    client.send("b");
    client.read();
    // The robot ends with a close handshake; the relay then just drops the client leg.
    robot.ws_send_to_all("last");
    EXPECT_EQ(client.read(), "last");
    robot.ws_close_all();
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(Relay, CloseFromEitherLegDropsTheOtherAtOnce) {
    // The peer that sends the close message keeps its connection open: the other leg must
    // not wait for it.
    turn_on();
    {
        net::io_context io;
        auto raw = test::connect_raw(io, running.port);
        net::write(raw, net::buffer(std::string_view{
                            "GET /c HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"}));
        ASSERT_TRUE(robot.wait_for_ws_open_sessions(1));
        net::write(raw, net::buffer(client_close));
        EXPECT_TRUE(robot.wait_for_ws_open_sessions(0));
        // The relay still answers the close on the leg it came from.
        std::string answer = read_until_dropped(raw, std::chrono::milliseconds(300));
        EXPECT_NE(answer.find(std::string_view{"\x88\x02\x03\xE8", 4}), std::string::npos);
    }
    std::string robot_saw;
    {
        OneShotRobot closing{[&](tcp::socket& s) {
            websocket::stream<tcp::socket&> ws{s};
            boost::system::error_code ec;
            ws.accept(ec);
            if (ec) return;
            net::write(s, net::buffer(server_close), ec);
            // Keeps the connection until the answer to its close arrives.
            set_receive_timeout(s, std::chrono::seconds(10));
            char buf[64];
            auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
            if (n > 0) robot_saw.assign(buf, static_cast<std::size_t>(n));
        }};
        WsClient client{running.port, "/d"};
        EXPECT_TRUE(client.wait_closed(std::chrono::seconds(3)));
    }
    ASSERT_FALSE(robot_saw.empty());
    EXPECT_EQ(static_cast<unsigned char>(robot_saw[0]), 0x88) << "the close is answered";
}

TEST_F(Relay, RobotAgreeingToWhatNobodyOfferedGivesWsUpgrade) {
    struct Case {
        http::field field;
        const char* value;
    };
    turn_on();
    for (auto c : {Case{http::field::sec_websocket_protocol, "chat"},
                   Case{http::field::sec_websocket_extensions, "permessage-deflate"},
                   Case{http::field::sec_websocket_extensions, "x-unknown"}}) {
        OneShotRobot agreeing{[&](tcp::socket& s) {
            websocket::stream<tcp::socket&> ws{s};
            ws.set_option(websocket::stream_base::decorator(
                [&](websocket::response_type& res) { res.set(c.field, c.value); }));
            boost::system::error_code ec;
            ws.accept(ec);
            if (!ec) read_until_dropped(s, std::chrono::seconds(10));
        }};
        WsClient client{running.port, "/p"};
        EXPECT_TRUE(client.wait_closed(std::chrono::seconds(3))) << c.value;
        auto event = platform.read_json();
        EXPECT_EQ(event.at("payload").at("error_code"), "ws-upgrade") << c.value;
    }
}

TEST_F(Relay, UnreachableRobotOpensThenDropsTheClientWithOneEvent) {
    running.set_ip(net::ip::make_address("127.0.0.1"));
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(test::free_port()).c_str(), 1);
    running.set_proxy(true);
    platform.read();
    WsClient client{running.port, "/z"};
    EXPECT_TRUE(client.wait_closed());
    auto event = platform.read_json();
    EXPECT_EQ(event.at("payload").at("error_code"), "ws-upgrade-request");
    EXPECT_EQ(event.at("payload").at("error_message"),
              "Please verify the robot is running. Verify its IP address by typing it directly "
              "in a browser. Error when trying to connect to the robot.");
}

TEST_F(Relay, RobotAnsweringPlainHttpGivesWsUpgrade) {
    robot.on_http([](const test::HttpRequest&) {
        test::HttpResponse res{http::status::not_found, 11};
        res.prepare_payload();
        return res;
    });
    // Upgrades go to the robot's WebSocket side; use a plain HTTP peer instead.
    boost::asio::io_context io;
    test::tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(acceptor.local_endpoint().port()).c_str(), 1);
    std::thread peer{[&] {
        auto socket = acceptor.accept();
        char buf[4096];
        socket.read_some(net::buffer(buf));
        net::write(socket, net::buffer(std::string_view{
                               "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}));
    }};
    running.set_ip(net::ip::make_address("127.0.0.1"));
    running.set_proxy(true);
    platform.read();
    WsClient client{running.port, "/z"};
    EXPECT_TRUE(client.wait_closed());
    peer.join();
    auto event = platform.read_json();
    EXPECT_EQ(event.at("payload").at("error_code"), "ws-upgrade");
}

TEST_F(Relay, ShutdownWhileConnectingEndsTheSessionOnceItRelays) {
    // A robot that accepts the TCP connection but answers the handshake only when told.
    boost::asio::io_context io;
    test::tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(acceptor.local_endpoint().port()).c_str(), 1);
    running.set_ip(net::ip::make_address("127.0.0.1"));
    running.set_proxy(true);
    platform.read();
    WsClient client{running.port, "/slow"};
    auto socket = acceptor.accept();
    beast::websocket::stream<test::tcp::socket> robot_side{std::move(socket)};
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(robot_side.next_layer(), buffer, req);
    running.set_proxy(true); // the signal arrives while the session is still connecting
    robot_side.accept(req);
    EXPECT_TRUE(client.wait_closed());
}

} // namespace
} // namespace quibel
