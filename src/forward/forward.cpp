// Forwarding one request to the robot: preflight, gate, the robot's answer with CORS.
#include "forward/forward.hpp"

#include "forward/cors.hpp"
#include "forward/gate.hpp"
#include "forward/target.hpp"

namespace quibel {

namespace {

// The reply's framing headers describe the body it carries, whatever the robot said.
void fix_reply_framing(HttpReply& reply, http::verb method) {
    unsigned status = reply.result_int();
    reply.erase(http::field::transfer_encoding);
    reply.erase(http::field::trailer);
    if (status < 200 || status == 204) {
        reply.erase(http::field::content_length);
        reply.body().clear();
        return;
    }
    // HEAD and 304 keep the robot's Content-Length for the body they describe.
    if (method == http::verb::head || status == 304) return;
    reply.content_length(reply.body().size());
}

} // namespace

net::awaitable<HttpReply> http_handler(http::request<http::string_body> req, IpAddress robot,
                                       HttpClient& client, const EventSender& events) {
    std::string target{target_path(req.target())};
    if (auto query = parse_query(target_query(req.target())); !query.empty())
        target.append("?").append(encode_query(query));
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            co_return build_error_response(events, http::status::internal_server_error,
                                           message::internal, "invalid request target",
                                           kind::http_request_build);
    req.target(target);
    http::verb method = req.method();

    auto result = co_await client.send(std::move(req), robot, robot_port(robot));
    if (!result) {
        const auto& failure = result.error();
        bool body = failure.stage == HttpClient::Stage::body;
        co_return build_error_response(
            events, http::status::service_unavailable,
            body ? message::connection_error : message::robot_unreachable, failure.description,
            body ? kind::http_body_read : kind::http_request_execute);
    }
    HttpReply reply = std::move(*result);
    fix_reply_framing(reply, method);
    co_return reply;
}

net::awaitable<HttpReply> forward_route_handler(http::request<http::string_body> req,
                                                const SharedProxyState& state, HttpClient& client,
                                                const EventSender& events) {
    if (req.method() == http::verb::options) co_return build_preflight_response(req);
    // The CORS answer depends on two request headers only; the rest moves on to the robot.
    http::fields cors_source;
    for (auto name : {http::field::origin, http::field::access_control_request_headers})
        if (auto it = req.find(name); it != req.end()) cors_source.set(name, it->value());
    auto target = target_from_proxy_state(state);
    HttpReply reply;
    if (target)
        reply = co_await http_handler(std::move(req), *target, client, events);
    else
        reply = gate_refusal_response(events, target.error());
    apply_cors_headers(reply.base(), cors_source);
    co_return reply;
}

} // namespace quibel
