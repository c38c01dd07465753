// The relay: a page's WebSocket session carried to the robot and back.
#pragma once

#include "app/state.hpp"
#include "forward/robot_client.hpp"
#include "forward/target.hpp"
#include "util/ws_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quibel {

// A relay session on an accepted client connection.
net::awaitable<void> websocket_handler(SharedHttpClient client, ShutdownReceiver shutdown_rx,
                                       EventSender events, WsStream client_ws, IpAddress robot,
                                       std::string path, QueryMap query);

} // namespace quibel
