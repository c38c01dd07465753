// Where a request goes: the control plane, a reserved path, the relay or forwarding.
#pragma once

#include "util/http_message.hpp"

namespace quibel {

enum class Route { control_plane, reserved, relay, forward };

bool is_websocket_upgrade(const http::request_header<>& req);
Route select_route(const http::request_header<>& req);

} // namespace quibel
