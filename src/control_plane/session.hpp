// The control-plane session: the proxy's state to one platform page, and its commands.
#pragma once

#include "app/lockdown.hpp"
#include "app/state.hpp"
#include "util/ws_stream.hpp"

#include <cstddef>

namespace quibel {

inline constexpr std::size_t client_queue_capacity = 16;

// Starts a control-plane session on an accepted connection, on the connection's executor;
// it ends when its first activity ends. `lockdown` says which robot addresses it may set.
void websocket_handler_control_plane(WsStream ws, SharedProxyState state, EventReceiver events_rx,
                                     EventSender events_tx, SharedLockdown lockdown);

} // namespace quibel
