// Forwarding one request to the robot: preflight, gate, the robot's answer with CORS.
#pragma once

#include "app/state.hpp"
#include "forward/robot_client.hpp"

#include <functional>
#include <memory>

namespace quibel {

// The forwarding route of one client connection, driven by completions and reused by its
// requests, one at a time. Every request ends in exactly one call of `done` with the reply.
class Forwarder {
public:
    using Done = std::function<void(HttpReply)>;

    Forwarder(net::any_io_executor executor, HttpClient& client, const EventSender& events,
              Done done);

    // Preflight, gate, forwarding; CORS on every reply. `owner` is held until `done` has run.
    void forward_route_handler(http::request<http::string_body> req,
                               const SharedProxyState& state, std::shared_ptr<void> owner);

    // The robot's answer to the request, or the error reply; the request goes to the robot's
    // port with its query form-coded again.
    void http_handler(http::request<http::string_body> req, IpAddress robot,
                      std::shared_ptr<void> owner);

private:
    void on_robot_answer(HttpClient::Result result);
    void finish(HttpReply reply);

    HttpClient& client_;
    const EventSender& events_;
    Done done_;
    RobotExchange exchange_;
    http::verb method_ = http::verb::get;
    // The CORS answer depends on two request headers only; the rest moves on to the robot.
    http::fields cors_source_;
};

} // namespace quibel
