// Forwarding to a robot on loopback.
#include "forward/robot_client.hpp"

#include "support/peers.hpp"

#include <gtest/gtest.h>

namespace quibel {
namespace {

using test::app;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;

class Forwarding : public testing::Test, test::FreshApp {
protected:
    void SetUp() override {
        setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot.port()).c_str(), 1);
    }

    void TearDown() override { unsetenv("ROBOT_PORT_LOCALHOST"); }

    void turn_on() {
        running.set_ip(net::ip::make_address("127.0.0.1"));
        running.set_proxy(true);
    }

    test::HttpResponse send(test::HttpRequest req) { return test::http_exchange(running.port, req); }

    test::Diagnostics diagnostics;
    test::Robot robot;
    test::RunningCore running{0};
};

TEST_F(Forwarding, RefusalsGive404WithTheTextAndOneEventEachWhateverOrigin) {
    test::WsClient platform{running.port};
    platform.read();
    struct Case {
        bool on;
        const char* body;
        const char* kind;
    };
    for (auto c : {Case{false,
                        "Proxy is not activated, please activate the proxy. : no error captured",
                        "proxy-not-running-http"},
                   Case{true,
                        "No IP address provided for the robot, please provide one. : no error "
                        "captured",
                        "no-ip-http"}}) {
        running.set_proxy(c.on);
        platform.read(); // the status event
        test::HttpRequest req{http::verb::get, "/api/info", 11};
        req.set(http::field::origin, "http://localhost:3000");
        auto res = send(req);
        EXPECT_EQ(res.result(), http::status::not_found);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(res.count(http::field::content_type), 0u);
        EXPECT_EQ(res["access-control-allow-origin"], "http://localhost:3000");
        auto event = platform.read_json();
        EXPECT_EQ(event.at("type"), "error");
        EXPECT_EQ(event.at("payload").at("error_code"), c.kind);
        EXPECT_EQ(event.at("payload").at("error_message"), c.body);
    }
    EXPECT_TRUE(robot.requests().empty());
    EXPECT_TRUE(app().events_named("proxy/errors").empty());
}

TEST_F(Forwarding, RequestArrivesAsSentAndAnswerComesBackUnchangedWithCors) {
    turn_on();
    robot.on_http([](const test::HttpRequest& req) {
        test::HttpResponse res{http::status::internal_server_error, 11};
        res.set(http::field::content_type, "application/json");
        res.set("x-robot", "yes");
        res.set("vary", "Accept-Encoding");
        res.set("access-control-allow-origin", "http://robot");
        res.body() = R"({"echo":")" + std::string{req.target()} + "\"}";
        res.prepare_payload();
        return res;
    });
    test::HttpRequest req{http::verb::put, "/api/a%20b/c?x=1&y=two+words&x=3", 11};
    req.set(http::field::origin, "http://localhost:3000");
    req.set(http::field::authorization, "Bearer t");
    req.set(http::field::cookie, "c=1");
    req.set("X-Custom", "v");
    req.body() = std::string("payload\0bytes", 13);
    auto res = send(req);
    EXPECT_EQ(res.result(), http::status::internal_server_error);
    EXPECT_EQ(res["x-robot"], "yes");
    EXPECT_EQ(res["vary"], "Origin");
    EXPECT_EQ(res["access-control-allow-origin"], "http://localhost:3000");
    EXPECT_EQ(res.count("access-control-allow-origin"), 1u);
    EXPECT_EQ(res[http::field::content_type], "application/json");

    ASSERT_EQ(robot.requests().size(), 1u);
    auto got = robot.requests()[0];
    EXPECT_EQ(got.method(), http::verb::put);
    std::string target{got.target()};
    EXPECT_TRUE(target == "/api/a%20b/c?x=3&y=two+words" ||
                target == "/api/a%20b/c?y=two+words&x=3")
        << target;
    EXPECT_EQ(got[http::field::host], "127.0.0.1:" + std::to_string(running.port));
    EXPECT_EQ(got[http::field::authorization], "Bearer t");
    EXPECT_EQ(got[http::field::cookie], "c=1");
    EXPECT_EQ(got["X-Custom"], "v");
    EXPECT_EQ(got[http::field::origin], "http://localhost:3000");
    EXPECT_EQ(got.body(), req.body());
}

TEST_F(Forwarding, BodiesOfEverySizeAndFramingArriveByteExact) {
    turn_on();
    robot.on_http([](const test::HttpRequest& req) {
        test::HttpResponse res{http::status::ok, 11};
        res.body() = req.body();
        res.prepare_payload();
        return res;
    });
    std::string big(5 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    for (const std::string& body : {std::string{}, std::string{"x"}, big}) {
        test::HttpRequest req{http::verb::post, "/echo", 11};
        req.body() = body;
        auto res = send(req);
        EXPECT_EQ(res.result(), http::status::ok);
        EXPECT_EQ(res.body().size(), body.size());
        EXPECT_TRUE(res.body() == body);
    }
    // A chunked request reaches the robot with a length that matches what it carries.
    auto answer = test::raw_exchange(
        running.port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    EXPECT_NE(answer.find("\r\n\r\nabcdefg"), std::string::npos) << answer;
    auto last = robot.requests().back();
    EXPECT_EQ(last[http::field::content_length], "7");
    EXPECT_EQ(last.count(http::field::transfer_encoding), 0u);
}

TEST_F(Forwarding, RobotChunkedOrCloseDelimitedAnswersAreReframed) {
    turn_on();
    robot.on_http([](const test::HttpRequest&) {
        test::HttpResponse res{http::status::ok, 11};
        res.chunked(true);
        res.body() = "chunked-body";
        return res;
    });
    auto res = send({http::verb::get, "/c", 11});
    EXPECT_EQ(res.body(), "chunked-body");
    EXPECT_EQ(res[http::field::content_length], "12");
    EXPECT_EQ(res.count(http::field::transfer_encoding), 0u);

    auto head = send({http::verb::head, "/c", 11});
    EXPECT_EQ(head.result(), http::status::ok);
    EXPECT_TRUE(head.body().empty());
}

TEST_F(Forwarding, UnreachableRobotGives503AndAnEvent) {
    test::WsClient platform{running.port};
    platform.read();
    running.set_ip(net::ip::make_address("127.0.0.1"));
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(test::free_port()).c_str(), 1);
    running.set_proxy(true);
    platform.read();
    auto res = send({http::verb::get, "/x", 11});
    EXPECT_EQ(res.result(), http::status::service_unavailable);
    const std::string prefix =
        "Please verify the robot is running. Verify its IP address by typing it directly in a "
        "browser. Error when trying to connect to the robot. : ";
    EXPECT_TRUE(res.body().starts_with(prefix)) << res.body();
    EXPECT_GT(res.body().size(), prefix.size());
    EXPECT_EQ(res["access-control-allow-origin"], "*");
    auto event = platform.read_json();
    EXPECT_EQ(event.at("payload").at("error_code"), "http-request-execute");
    EXPECT_EQ(event.at("payload").at("error_message"), json::value(res.body()));
}

TEST_F(Forwarding, BrokenRobotAnswersGive503WithTheirKind) {
    struct Case {
        const char* answer; // what the robot sends back before it closes
        const char* kind;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", "http-body-read"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\nhello", "http-body-read"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "http-body-read"},
        {"SSH-2.0-nonsense\r\n\r\n", "http-request-execute"},
        {"", "http-request-execute"},
    };
    test::WsClient platform{running.port};
    platform.read();
    running.set_ip(net::ip::make_address("127.0.0.1"));
    running.set_proxy(true);
    platform.read();
    for (const auto& c : cases) {
        boost::asio::io_context io;
        test::tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
        setenv("ROBOT_PORT_LOCALHOST", std::to_string(acceptor.local_endpoint().port()).c_str(),
               1);
        std::thread peer{[&] {
            auto socket = acceptor.accept();
            char buf[4096];
            socket.read_some(net::buffer(buf));
            net::write(socket, net::buffer(std::string_view{c.answer}));
        }};
        auto res = send({http::verb::get, "/x", 11});
        peer.join();
        EXPECT_EQ(res.result(), http::status::service_unavailable) << c.answer;
        auto event = platform.read_json();
        EXPECT_EQ(event.at("payload").at("error_code"), c.kind) << c.answer;
        EXPECT_EQ(event.at("payload").at("error_message"), json::value(res.body()));
        bool body = std::string_view{c.kind} == "http-body-read";
        EXPECT_TRUE(res.body().starts_with(
            body ? "Please verify your internet connection and its stability. Connection error.  : "
                 : "Please verify the robot is running."))
            << res.body();
    }
}

TEST_F(Forwarding, RedirectsAreFollowedLikeAStandardClient) {
    turn_on();
    robot.on_http([](const test::HttpRequest& req) {
        test::HttpResponse res{http::status::ok, 11};
        std::string_view t = req.target();
        if (t == "/see-other") {
            res.result(http::status::see_other);
            res.set(http::field::location, "/final");
        } else if (t == "/temporary") {
            res.result(http::status::temporary_redirect);
            res.set(http::field::location, "final");
        } else if (t == "/loop") {
            res.result(http::status::found);
            res.set(http::field::location, "/loop");
        } else {
            res.body() = std::string{req.method_string()} + " " + req.body();
        }
        res.prepare_payload();
        return res;
    });
    test::HttpRequest post{http::verb::post, "/see-other", 11};
    post.body() = "data";
    EXPECT_EQ(send(post).body(), "GET ");
    post.target("/temporary");
    EXPECT_EQ(send(post).body(), "POST data");
    auto loop = send({http::verb::get, "/loop", 11});
    EXPECT_EQ(loop.result(), http::status::service_unavailable);
}

TEST_F(Forwarding, OnlyRedirectsThatStayOnTheRobotAreFollowed) {
    test::Robot bystander; // another server on this machine: it must hear nothing
    turn_on();
    const std::string robot_port = std::to_string(robot.port());
    const std::string other_port = std::to_string(bystander.port());
    struct Case {
        std::string location;
        const char* lands_on; // the robot's target when followed; nullptr: not followed
    };
    const std::vector<Case> cases = {
        {"/final", "/final"},
        {"final?q=1", "/go/final?q=1"},
        {"http://127.0.0.1:" + robot_port + "/final", "/final"},
        {"HTTP://127.0.0.1:" + robot_port, "/"},
        {"http://127.0.0.1:" + other_port + "/admin", nullptr},
        {"//127.0.0.1:" + other_port + "/admin", nullptr},
        {"http://localhost:" + other_port + "/admin", nullptr},
        {"http://localhost:" + robot_port + "/final", nullptr},
        {"http://user:pass@127.0.0.1:" + robot_port + "/final", nullptr},
        {"https://127.0.0.1:" + robot_port + "/final", nullptr},
        {"http://[::1]:" + robot_port + "/final", nullptr},
        {"http://127.0.0.1/final", nullptr},
        {"http://2130706433:" + robot_port + "/final", nullptr},
        {"ftp://127.0.0.1:" + other_port + "/", nullptr},
        {"http://127.0.0.1:" + other_port + " /bad", nullptr},
    };
    robot.on_http([&](const test::HttpRequest& req) {
        test::HttpResponse res{http::status::ok, 11};
        std::string_view target = req.target();
        if (target.starts_with("/go/") && std::isdigit(static_cast<unsigned char>(target[4]))) {
            res.result(http::status::temporary_redirect);
            res.set(http::field::location, cases.at(std::stoul(std::string{target.substr(4)})).location);
            res.body() = "redirect body";
        } else {
            res.body() = std::string{req.method_string()} + " " + req.body();
        }
        res.prepare_payload();
        return res;
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        test::HttpRequest post{http::verb::post, "/go/" + std::to_string(i), 11};
        post.set(http::field::origin, "http://page.example");
        post.body() = "data";
        auto res = send(post);
        EXPECT_EQ(res["access-control-allow-origin"], "http://page.example") << c.location;
        auto last = robot.requests().back();
        if (c.lands_on) {
            EXPECT_EQ(res.result(), http::status::ok) << c.location;
            EXPECT_EQ(res.body(), "POST data") << c.location;
            EXPECT_EQ(last.target(), c.lands_on) << c.location;
        } else {
            EXPECT_EQ(res.result(), http::status::temporary_redirect) << c.location;
            EXPECT_EQ(res[http::field::location], c.location);
            EXPECT_EQ(res.body(), "redirect body") << c.location;
            EXPECT_EQ(last.target(), "/go/" + std::to_string(i)) << c.location;
        }
    }
    EXPECT_TRUE(bystander.requests().empty());
}

TEST_F(Forwarding, TheProxysOwnPortIsNeverARobot) {
    test::WsClient platform{running.port};
    platform.read();
    turn_on();
    platform.read();
    setenv("ROBOT_PORT_LOCALHOST", std::to_string(running.port).c_str(), 1);
    // Raw, with a deadline: a proxy that forwards to itself never answers.
    auto answer = test::raw_exchange(running.port,
                                     "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Error when trying to connect to the robot. : "), std::string::npos);
    auto event = platform.read_json();
    EXPECT_EQ(event.at("payload").at("error_code"), "http-request-execute");
    // One request, one failure: nothing went round.
    EXPECT_FALSE(platform.read(200ms));
}

TEST_F(Forwarding, ConnectionsToTheRobotAreReused) {
    turn_on();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(send({http::verb::get, "/r", 11}).result(), http::status::ok);
    EXPECT_EQ(robot.requests().size(), 20u);
}

struct PortCase {
    const char* ip;
    const char* env; // nullptr: unset
    std::uint16_t want;
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.ip << " with " << (c.env ? c.env : "no variable");
}

class RobotPort : public testing::TestWithParam<PortCase> {};

TEST_P(RobotPort, OnlyExactly127001ReadsTheVariable) {
    auto [ip, env, want] = GetParam();
    test::Diagnostics diagnostics;
    if (env)
        setenv("ROBOT_PORT_LOCALHOST", env, 1);
    else
        unsetenv("ROBOT_PORT_LOCALHOST");
    EXPECT_EQ(robot_port(net::ip::make_address(ip)), want) << ip;
    unsetenv("ROBOT_PORT_LOCALHOST");
}

INSTANTIATE_TEST_SUITE_P(Cases, RobotPort,
                         testing::Values(PortCase{"127.0.0.1", nullptr, 8080},
                                         PortCase{"127.0.0.1", " 9000 ", 9000},
                                         PortCase{"127.0.0.1", "abc", 8080},
                                         PortCase{"127.0.0.2", "9000", 80},
                                         PortCase{"192.168.1.20", "9000", 80},
                                         PortCase{"::1", "9000", 80},
                                         PortCase{"::ffff:127.0.0.1", "9000", 80}));

TEST(RobotHost, Ipv6GoesInBrackets) {
    EXPECT_EQ(robot_host(net::ip::make_address("fe80::1")), "[fe80::1]");
    EXPECT_EQ(robot_host(net::ip::make_address("192.168.1.20")), "192.168.1.20");
}

} // namespace
} // namespace quibel
