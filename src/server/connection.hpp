// One client connection: its requests read in turn, refused, upgraded or forwarded.
#pragma once

#include "app/lockdown.hpp"
#include "app/state.hpp"
#include "forward/robot_client.hpp"
#include "util/socket.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

namespace quibel {

// Everything one successful start attempt shares with its connections.
struct ServerContext {
    SharedProxyState state;
    EventSender events_tx;
    ShutdownSender shutdown_tx;
    SharedHttpClient client;
    SharedLockdown lockdown;
    std::uint16_t port = 0; // the bound one, which Host headers name
};

// Serves an accepted connection on its socket's loop until it closes or is upgraded.
void serve_connection(Socket socket, std::shared_ptr<ServerContext> server);

} // namespace quibel
