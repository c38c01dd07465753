// The shared records' JSON forms.
#include "app/state.hpp"

namespace quibel {

// Builds the status object with the port, the running flag and error_reason. A set reason is
// written as its one known text; otherwise the value is JSON null.
void tag_invoke(const json::value_from_tag&, json::value& jv, const ServerStatus& s) {
    json::object o;
    o["port"] = s.port;
    o["is_running"] = s.is_running;
    if (s.error_reason)
        o["error_reason"] = "port_already_in_use";
    else
        o["error_reason"] = nullptr;
    jv = std::move(o);
}

} // namespace quibel
