// The shared records: the proxy's state and the local server's status, and their lock order.
#pragma once

#include "control_plane/messages.hpp"
#include "util/guarded.hpp"

#include <boost/json/value_from.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace quibel {

// Each record is reached through its own Guarded lock. Locks are taken in this order only:
// ProxyState, then a broadcast channel's (and, inside it, a loop's wake queue), then the app
// handle's (every page event), then the shell's and the diagnostic sink's. Nothing else is
// taken while ServerStatus is held.

struct ProxyState {
    bool status = false;
    std::optional<IpAddress> ip;
    EventSender ws_events_tx;
    ShutdownSender ws_shutdown_tx;
};

enum class ServerErrorReason { port_already_in_use };

struct ServerStatus {
    std::uint16_t port = 0;
    bool is_running = false;
    std::optional<ServerErrorReason> error_reason;

    bool operator==(const ServerStatus&) const = default;
};

void tag_invoke(const json::value_from_tag&, json::value& jv, const ServerStatus& s);

using SharedProxyState = std::shared_ptr<Guarded<ProxyState>>;
using SharedServerStatus = std::shared_ptr<Guarded<ServerStatus>>;

} // namespace quibel
