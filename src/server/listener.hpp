// The local server: binding 127.0.0.1, its status, and accepting connections.
#pragma once

#include "app/lockdown.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace quibel {

// Observes a start attempt; the bound port matters when the configured one is 0.
struct ServerObserver {
    std::function<void(std::uint16_t bound_port)> on_listening;
};

// One start attempt: binds 127.0.0.1:port, announces the outcome, and on success serves
// until the process ends. Attempts are serialised; one that finds the server already
// running leaves the status alone. Each connection lives on the loop `connections` gives;
// `lockdown` screens them.
net::awaitable<void> start_server(SharedProxyState proxy_state, SharedServerStatus server_status,
                                  ExecutorSource connections, SharedLockdown lockdown,
                                  ServerObserver observer = {});

void set_server_status(const SharedServerStatus& server_status, bool is_running,
                       std::optional<ServerErrorReason> error_reason);
void emit_server_status(const SharedServerStatus& server_status);

} // namespace quibel
