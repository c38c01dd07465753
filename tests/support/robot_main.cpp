// A robot on loopback for tests outside this program: prints its port, echoes WebSocket
// text, answers HTTP with what it received, and runs until its stdin closes.
#include "support/peers.hpp"

#include <boost/json/serialize.hpp>

#include <cstdio>
#include <unistd.h>

int main() {
    quibel::test::Robot robot;
    robot.on_http([](const quibel::test::HttpRequest& req) {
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
