/*
 * Reads the proxy state under its own lock and returns the robot's address, or which of the two
 * checks failed first.
 */
#include "proxy_gate.hpp"

#include "lib.hpp"

namespace quibel {

boost::system::result<IpAddress, GateRefusal> target_from_proxy_state(const SharedProxyState& state) {
    return state->with([](ProxyState& s) -> boost::system::result<IpAddress, GateRefusal> {
        if (!s.status) return GateRefusal::proxy_not_running;
        if (!s.ip) return GateRefusal::no_ip;
        return *s.ip;
    });
}

} // namespace quibel
