// The forwarding gate: whether anything may reach the robot, and the error replies.
#include "forward/gate.hpp"

namespace quibel {

boost::system::result<IpAddress, GateRefusal> target_from_proxy_state(const SharedProxyState& state) {
    // The check runs inside with(), and status is tested before ip, so a stopped proxy is reported
    // even when an address is known.
    return state->with([](ProxyState& s) -> boost::system::result<IpAddress, GateRefusal> {
        if (!s.status) return GateRefusal::proxy_not_running;
        if (!s.ip) return GateRefusal::no_ip;
        return *s.ip;
    });
}

namespace {

std::string_view refusal_message(GateRefusal refusal) {
    return refusal == GateRefusal::proxy_not_running ? message::proxy_not_running
                                                     : message::no_ip;
}

// Four kinds, chosen by the refusal and by whether it came from a websocket relay or from HTTP.
std::string_view refusal_kind(GateRefusal refusal, bool websocket) {
    if (refusal == GateRefusal::proxy_not_running)
        return websocket ? kind::proxy_not_running_ws : kind::proxy_not_running_http;
    return websocket ? kind::no_ip_ws : kind::no_ip_http;
}

} // namespace

Event gate_refusal_event(GateRefusal refusal, bool websocket) {
    return Event::error(refusal_kind(refusal, websocket), std::string{refusal_message(refusal)});
}

HttpReply build_error_response(const EventSender& events, http::status status,
                               std::string_view message, std::optional<std::string> cause,
                               std::string_view kind) {
    // With no cause, the fixed no-error-captured text follows the message and " : ".
    std::string text = std::string{message} + " : " +
                       (cause ? *cause : std::string{message::no_error_captured});
    // The same text is broadcast to every client and used as the reply body.
    broadcast_event_to_ws(events, Event::error(kind, text));
    HttpReply reply{status, 11};
    reply.body() = std::move(text);
    // prepare_payload sets Content-Length from the body just assigned.
    reply.prepare_payload();
    return reply;
}

// A refusal always answers 404 with no cause and the HTTP kind.
HttpReply gate_refusal_response(const EventSender& events, GateRefusal refusal) {
    return build_error_response(events, http::status::not_found, refusal_message(refusal),
                                std::nullopt, refusal_kind(refusal, false));
}

} // namespace quibel
