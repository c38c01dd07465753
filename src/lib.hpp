#pragma once

#include "events_ws.hpp"
#include "guarded.hpp"
#include "server.hpp"
#include "shell/shell.hpp"

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string_view>

namespace quibel {

inline constexpr std::string_view product_version = "1.0.0";
inline constexpr std::uint16_t default_port = 14115;

struct ProxyState {
    bool status = false;
    std::optional<IpAddress> ip;
    EventSender ws_events_tx;
    ShutdownSender ws_shutdown_tx;
};

// The shared records and the runtime they are served on.
struct Core {
    net::any_io_executor executor;
    SharedProxyState proxy_state;
    SharedServerStatus server_status;
    EventSender events_tx; // kept for the life of the loop, never sent on
    ExecutorSource connection_executors; // empty: a strand of `executor` per connection
    SharedLockdown lockdown = std::make_shared<const Lockdown>();
};

Core make_core(net::any_io_executor executor, std::uint16_t port);

// Host commands. Each replies exactly once; false when the name is not one of them.
bool dispatch_command(const Core& core, std::string_view name, Reply reply,
                      std::shared_ptr<AppHandle> app);

void start_proxy(const SharedProxyState& state);
void stop_proxy(const SharedProxyState& state);
json::value get_proxy_state(const SharedProxyState& state);
json::value get_server_status(const SharedServerStatus& status);
CommandResult retry_start_server(const Core& core);

// The window close flow: true cancels the close (and announces it to the page).
bool on_close_requested(const SharedProxyState& state);

// Builds the core, runs the shell's loop on this thread and the runtime on worker threads.
int run(Shell& shell);

} // namespace quibel
