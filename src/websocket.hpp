#pragma once

#include "events_ws.hpp"
#include "http.hpp"
#include "server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quibel {

namespace websocket = boost::beast::websocket;
// Plain sockets: we set no time-outs, and a socket moves without allocating.
using WsStream = websocket::stream<net::ip::tcp::socket>;

inline constexpr std::size_t client_queue_capacity = 16;

// Starts a control-plane session on an accepted connection, on the connection's executor;
// it ends when its first activity ends. `lockdown` says which robot addresses it may set.
void websocket_handler_control_plane(WsStream ws, SharedProxyState state, EventReceiver events_rx,
                                     EventSender events_tx, SharedLockdown lockdown = {});

// A relay session on an accepted client connection.
net::awaitable<void> websocket_handler(SharedHttpClient client, ShutdownReceiver shutdown_rx,
                                       EventSender events, WsStream client_ws, IpAddress robot,
                                       std::string path, QueryMap query);

} // namespace quibel
