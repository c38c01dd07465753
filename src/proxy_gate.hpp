#pragma once

#include "events_gui.hpp"
#include "server.hpp"

#include <boost/system/result.hpp>

namespace quibel {

enum class GateRefusal { proxy_not_running, no_ip };

// The robot address, or why nothing may be forwarded. An off proxy wins over a missing address.
boost::system::result<IpAddress, GateRefusal> target_from_proxy_state(const SharedProxyState& state);

} // namespace quibel
