// The application's core: its shared records, the host commands, the close flow and start-up.
#pragma once

#include "app/runtime.hpp"
#include "app/state.hpp"
#include "app/lockdown.hpp"
#include "server/listener.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace quibel {

inline constexpr std::uint16_t default_port = 14115;

// The shared records and the runtime they are served on.
struct Core {
    net::any_io_executor executor;
    SharedProxyState proxy_state;
    SharedServerStatus server_status;
    EventSender events_tx; // kept for the life of the loop, never sent on
    ExecutorSource connection_executors; // the loop each new connection lives on
    SharedLockdown lockdown = std::make_shared<const Lockdown>();
};

Core make_core(net::any_io_executor executor, ExecutorSource connections, std::uint16_t port);

// One start attempt of the local server, on the core's executor.
void spawn_server(const Core& core, ServerObserver observer = {});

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
