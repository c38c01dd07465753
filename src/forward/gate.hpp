// The forwarding gate: whether anything may reach the robot, and the error replies.
#pragma once

#include "app/state.hpp"
#include "util/http_message.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quibel {

enum class GateRefusal { proxy_not_running, no_ip };

// The robot address, or why nothing may be forwarded. An off proxy wins over a missing address.
boost::system::result<IpAddress, GateRefusal> target_from_proxy_state(const SharedProxyState& state);

// The error a refusal raises, for a forwarded request or for a relay upgrade.
Event gate_refusal_event(GateRefusal refusal, bool websocket);

// The error reply (message, " : ", cause) and the same text raised to every client.
HttpReply build_error_response(const EventSender& events, http::status status,
                               std::string_view message, std::optional<std::string> cause,
                               std::string_view kind);

// The error reply for a refused forwarded request.
HttpReply gate_refusal_response(const EventSender& events, GateRefusal refusal);

} // namespace quibel
