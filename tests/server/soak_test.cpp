// Load over loopback: nothing relayed or forwarded is lost, duplicated, reordered or changed,
// and switching the proxy and the robot address under traffic neither loses nor reorders
// control-plane events nor deadlocks.
#include "relay/session.hpp"

#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

namespace quibel {
namespace {

using test::app;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;

std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng{seed};
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Text of every size class, numbered so a loss or a swap shows.
std::string numbered_text(std::string_view dir, int i) {
    static const std::string fill = "0123456789abcdef \u00e9\u20ac\U0001F916";
    std::size_t size = i % 100 == 0 ? 100 * 1024 : static_cast<std::size_t>(i % 37) * 50;
    std::string text = std::string{dir} + std::to_string(i) + ":";
    while (text.size() < size) text += fill;
    return text;
}

class NothingLost : public testing::Test, test::FreshApp {
protected:
    void SetUp() override {
        setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot.port()).c_str(), 1);
        running.set_ip(net::ip::make_address("127.0.0.1"));
        running.set_proxy(true);
    }

    void TearDown() override { unsetenv("ROBOT_PORT_LOCALHOST"); }

    test::Diagnostics diagnostics;
    test::Robot robot;
    test::RunningCore running{0};
};

TEST_F(NothingLost, NumberedTextsRelayedBothWaysAtOnce) {
    constexpr int count = 3000;
    constexpr auto budget = 5s;
    robot.set_ws_echo(false);
    test::WsClient client{running.port, "/stream"};
    ASSERT_TRUE(robot.wait_for_ws_sessions(1));
    client.read(0ms); // keeps a read pending, so downstream texts are taken while sending

    std::vector<std::string> up;
    std::vector<std::string> down;
    auto until = std::chrono::steady_clock::now() + budget;
    for (int i = 0; i < count && std::chrono::steady_clock::now() < until; ++i) {
        up.push_back(numbered_text("up", i));
        down.push_back(numbered_text("down", i));
        robot.ws_send_to_all(down.back());
        client.send(up.back());
    }
    ASSERT_TRUE(robot.wait_for_ws_texts(up.size()));
    std::vector<std::string> got_down;
    while (got_down.size() < down.size()) {
        auto text = client.read();
        if (!text) break;
        got_down.push_back(std::move(*text));
    }
    auto got_up = robot.ws_texts();
    ASSERT_EQ(got_up.size(), up.size());
    ASSERT_EQ(got_down.size(), down.size());
    for (std::size_t i = 0; i < up.size(); ++i) {
        ASSERT_EQ(got_up[i], up[i]) << "upstream message " << i;
        ASSERT_EQ(got_down[i], down[i]) << "downstream message " << i;
    }
    EXPECT_FALSE(client.read(100ms)) << "no duplicates";
}

TEST_F(NothingLost, BodiesOfSeveralMebibytesArriveByteExactBothWays) {
    // The robot echoes what it got and appends a body of the size asked for.
    robot.on_http([](const test::HttpRequest& req) {
        test::HttpResponse res{http::status::ok, 11};
        auto size = std::stoul(std::string{req["x-answer-size"]});
        res.set("x-got-sum", std::to_string(checksum(req.body())));
        res.body() = random_bytes(size, static_cast<std::uint32_t>(size));
        res.prepare_payload();
        return res;
    });
    const std::size_t sizes[] = {0, 1, 64 * 1024 - 1, 1024 * 1024 + 3, 3 * 1024 * 1024,
                                 7 * 1024 * 1024 + 13};
    // Several at once, so pooled and fresh robot connections both carry them.
    std::vector<std::future<std::string>> runs;
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
        runs.push_back(std::async(std::launch::async, [&, k]() -> std::string {
            std::size_t up_size = sizes[k];
            std::size_t down_size = sizes[std::size(sizes) - 1 - k];
            test::HttpRequest req{http::verb::post, "/bodies", 11};
            req.set("x-answer-size", std::to_string(down_size));
            req.body() = random_bytes(up_size, static_cast<std::uint32_t>(k + 1));
            auto res = test::http_exchange(running.port, req);
            if (res.result() != http::status::ok) return "status " + std::to_string(res.result_int());
            if (res["x-got-sum"] != std::to_string(checksum(req.body())))
                return "request body of " + std::to_string(up_size) + " bytes changed";
            if (res.body().size() != down_size ||
                checksum(res.body()) !=
                    checksum(random_bytes(down_size, static_cast<std::uint32_t>(down_size))))
                return "answer body of " + std::to_string(down_size) + " bytes changed";
            return "";
        }));
    }
    for (auto& r : runs) {
        ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(r.get(), "");
    }
}

// A control-plane client on a thread of its own that records every text it gets.
class Watcher {
public:
    explicit Watcher(std::uint16_t port) : client_(port) {
        thread_ = std::thread{[this] {
            while (!stop_) {
                auto text = client_.read(50ms);
                if (text) {
                    std::lock_guard lock{mutex_};
                    texts_.push_back(std::move(*text));
                    cv_.notify_all();
                } else if (client_.wait_closed(0ms)) {
                    std::lock_guard lock{mutex_};
                    closed_ = true;
                    cv_.notify_all();
                    return;
                }
            }
        }};
    }

    ~Watcher() { finish(); }

    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Status and address announcements, in arrival order; true when the session ended.
    std::pair<std::vector<std::string>, bool> announcements() {
        std::lock_guard lock{mutex_};
        std::vector<std::string> out;
        for (auto& t : texts_) {
            auto v = json::parse(t);
            if (v.at("type") == "status" || v.at("type") == "ip") out.push_back(t);
        }
        return {out, closed_};
    }

    bool wait_for_count(std::size_t n) {
        return test::wait_until(mutex_, cv_, [&] {
            std::size_t k = 0;
            for (auto& t : texts_) k += t.find(R"("type":"status")") != std::string::npos ||
                                       t.find(R"("type":"ip")") != std::string::npos;
            return k >= n || closed_;
        });
    }

private:
    test::WsClient client_;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> texts_; // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
    std::thread thread_;
};

TEST_F(NothingLost, SwitchingUnderTrafficKeepsEveryClientsEventsInOrder) {
    constexpr int switches = 300;
    running.set_proxy(false);
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < 3; ++i) watchers.push_back(std::make_unique<Watcher>(running.port));

    std::atomic<bool> stop = false;
    // Forwarding: every answer is the robot's, a refusal or an unreachable robot.
    auto forwarding = std::async(std::launch::async, [&] {
        std::string bad;
        while (!stop && bad.empty()) {
            auto res = test::http_exchange(running.port, {http::verb::get, "/api/info", 11});
            int s = res.result_int();
            if (s != 200 && s != 404 && s != 503) bad = "status " + std::to_string(s);
        }
        return bad;
    });
    // Relaying: a session echoes what it is sent or is ended by a switch.
    auto relaying = std::async(std::launch::async, [&] {
        std::string bad;
        for (int i = 0; !stop && bad.empty(); ++i) {
            try {
                test::WsClient c{running.port, "/r"};
                std::string text = "relay " + std::to_string(i);
                c.send(text);
                auto echo = c.read(2s);
                if (echo && *echo != text) bad = "echo " + *echo + " for " + text;
            } catch (const std::exception&) {
                // Refused while off or without an address.
            }
        }
        return bad;
    });

    std::vector<std::string> expected;
    test::WsClient commander{running.port};
    commander.read_json();
    bool on = false;
    std::string last_ip;
    for (int i = 0; i < switches; ++i) {
        if (i % 2 == 0) {
            on = !on;
            running.set_proxy(on);
            expected.push_back(to_json_text(Event::status_set(on)));
        } else {
            // The robot's address, or one where nothing listens.
            last_ip = i % 4 == 1 ? "127.0.0.1" : "127.0.0.2";
            const auto& ip = last_ip;
            commander.send(std::string{R"({"type":"ip","action":"set","payload":{"ip":")"} + ip +
                           "\"}}");
            auto want = to_json_text(Event::ip_set(net::ip::make_address(ip)));
            expected.push_back(want);
            // Wait for our own announcement before the next switch, reading past the rest.
            for (;;) {
                auto text = commander.read();
                ASSERT_TRUE(text) << "the commanding client lost its session at switch " << i;
                if (*text == want) break;
            }
        }
    }
    stop = true;
    for (auto* f : {&forwarding, &relaying}) {
        if (f->wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "traffic did not stop: deadlock";
            std::abort();
        }
        EXPECT_EQ(f->get(), "");
    }
    for (auto& w : watchers) {
        w->wait_for_count(expected.size());
        w->finish();
        auto [got, closed] = w->announcements();
        // A client that fell behind has its session ended: what it got is a prefix.
        if (!closed) {
            ASSERT_EQ(got.size(), expected.size());
        }
        ASSERT_LE(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
    }
    // Afterwards a new client gets the final state, and the server still forwards.
    test::WsClient late{running.port};
    EXPECT_EQ(late.read(), to_json_text(Event::proxy_status(on, net::ip::make_address(last_ip))));
}

} // namespace
} // namespace quibel
