// Forwarding one request to the robot: preflight, gate, the robot's answer with CORS.
#pragma once

#include "app/state.hpp"
#include "forward/robot_client.hpp"

#include <boost/asio/awaitable.hpp>

namespace quibel {

// The robot's answer to the request, or the error reply; the request goes to the robot's
// port with its query form-coded again.
net::awaitable<HttpReply> http_handler(http::request<http::string_body> req, IpAddress robot,
                                       HttpClient& client, const EventSender& events);

// Preflight, gate, forwarding; CORS on every reply.
net::awaitable<HttpReply> forward_route_handler(http::request<http::string_body> req,
                                                const SharedProxyState& state, HttpClient& client,
                                                const EventSender& events);

} // namespace quibel
