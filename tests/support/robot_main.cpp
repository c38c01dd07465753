// A robot on loopback for tests outside this program: prints its port, echoes WebSocket
// text, answers HTTP with what it received (GET /seen: the method and target of every request
// before), and runs until its stdin closes.
#include "support/peers.hpp"

#include <boost/json/serialize.hpp>

#include <cstdio>
#include <mutex>
#include <unistd.h>

int main() {
    quibel::test::Robot robot;
    std::mutex mutex;
    boost::json::array log; // guarded by mutex
    robot.on_http([&](const quibel::test::HttpRequest& req) {
        if (req.target() == "/seen") {
            quibel::test::HttpResponse res{boost::beast::http::status::ok, 11};
            res.set(boost::beast::http::field::content_type, "application/json");
            std::lock_guard lock{mutex};
            res.body() = boost::json::serialize(log);
            res.prepare_payload();
            return res;
        }
        {
            std::lock_guard lock{mutex};
            log.emplace_back(std::string{req.method_string()} + " " + std::string{req.target()});
        }
        boost::json::object seen;
        seen["method"] = std::string{req.method_string()};
        seen["target"] = std::string{req.target()};
        seen["x-token"] = std::string{req["x-token"]};
        seen["body"] = req.body();
        quibel::test::HttpResponse res{boost::beast::http::status::ok, 11};
        res.set(boost::beast::http::field::content_type, "application/json");
        res.body() = boost::json::serialize(seen);
        res.prepare_payload();
        return res;
    });
    std::printf("%u\n", static_cast<unsigned>(robot.port()));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
}
