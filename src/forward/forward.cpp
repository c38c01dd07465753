// Forwarding one request to the robot: preflight, gate, the robot's answer with CORS.
#include "forward/forward.hpp"

#include "forward/cors.hpp"
#include "forward/gate.hpp"
#include "forward/target.hpp"

namespace quibel {

namespace {

// The reply's framing headers describe the body it carries, whatever the robot said.
void fix_reply_framing(HttpReply& reply, http::verb method) {
    // Transfer-Encoding and Trailer are dropped because the body is held whole. Statuses below 200
    // and 204 carry no body, so both the length and any body go. For example, a chunked 200 with 5
    // bytes leaves as Content-Length: 5.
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

// The exchange's completion captures this, so every robot answer lands in on_robot_answer of this
// Forwarder.
Forwarder::Forwarder(net::any_io_executor executor, HttpClient& client,
                     const EventSender& events, Done done)
    : client_(client), events_(events), done_(std::move(done)),
      exchange_(std::move(executor),
                [this](HttpClient::Result result) { on_robot_answer(std::move(result)); }) {}

void Forwarder::forward_route_handler(http::request<http::string_body> req,
                                      const SharedProxyState& state,
                                      std::shared_ptr<void> owner) {
    // OPTIONS is answered here and never forwarded; done_ is called directly because the preflight
    // reply already carries its CORS headers.
    if (req.method() == http::verb::options) return done_(build_preflight_response(req));
    // The Forwarder is reused across requests, so the previous request's headers are cleared. Only
    // these two are copied before req moves to the robot.
    cors_source_.clear();
    for (auto name : {http::field::origin, http::field::access_control_request_headers})
        if (auto it = req.find(name); it != req.end()) cors_source_.set(name, it->value());
    auto target = target_from_proxy_state(state);
    // A refused gate yields the 404 error reply, which finish still gives CORS headers.
    if (!target) return finish(gate_refusal_response(events_, target.error()));
    http_handler(std::move(req), *target, std::move(owner));
}

void Forwarder::http_handler(http::request<http::string_body> req, IpAddress robot,
                             std::shared_ptr<void> owner) {
    // The target is rebuilt from its path plus the re-encoded query; an empty query leaves no "?".
    std::string target{target_path(req.target())};
    if (auto query = parse_query(target_query(req.target())); !query.empty())
        target.append("?").append(encode_query(query));
    // A space, control byte or DEL in the rebuilt target would break the request line, so such a
    // request ends in a 500 instead of being sent.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return finish(build_error_response(events_, http::status::internal_server_error,
                                               message::internal, "invalid request target",
                                               kind::http_request_build));
    req.target(target);
    // Saved because req moves into the exchange, and fix_reply_framing needs the method to
    // recognise HEAD.
    method_ = req.method();
    exchange_.send(client_, std::move(req), robot, robot_port(robot), std::move(owner));
}

void Forwarder::on_robot_answer(HttpClient::Result result) {
    // Both failure kinds answer 503. A failure while reading the body is reported as a connection
    // error; any other is reported as an unreachable robot.
    if (!result) {
        const auto& failure = result.error();
        bool body = failure.stage == HttpClient::Stage::body;
        return finish(build_error_response(
            events_, http::status::service_unavailable,
            body ? message::connection_error : message::robot_unreachable, failure.description,
            body ? kind::http_body_read : kind::http_request_execute));
    }
    HttpReply reply = std::move(*result);
    fix_reply_framing(reply, method_);
    finish(std::move(reply));
}

void Forwarder::finish(HttpReply reply) {
    // Every reply except the preflight gets its CORS headers here, from the two saved request
    // headers.
    apply_cors_headers(reply.base(), cors_source_);
    done_(std::move(reply));
}

} // namespace quibel
