// Page events: the running application handle and the events sent to the window's page.
#pragma once

#include "events/errors.hpp"
#include "util/ip_address.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quibel {

namespace json = boost::json;

namespace event_name {
inline constexpr std::string_view proxy_status = "proxy/status";
inline constexpr std::string_view proxy_ip = "proxy/ip";
inline constexpr std::string_view proxy_errors = "proxy/errors";
inline constexpr std::string_view server_status = "server/status";
inline constexpr std::string_view app_close_requested = "app/close-requested";
} // namespace event_name

// The running application as the core sees it; the shell provides it. Any thread may call.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // False when the event could not be delivered to the page machinery.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;
    virtual void exit(int status) = 0;
};

// Set once by the setup hook; setting it twice is an internal fault.
void set_app_handle(std::shared_ptr<AppHandle> handle);
std::shared_ptr<AppHandle> app_handle_or_null();

struct GuiStatusEvent {
    bool status;
};

struct GuiIpEvent {
    std::optional<IpAddress> ip;
};

using GuiErrorEvent = ErrorMessage;

json::value ip_to_json(const std::optional<IpAddress>& ip);

void tag_invoke(const json::value_from_tag&, json::value& jv, const GuiStatusEvent& e);
void tag_invoke(const json::value_from_tag&, json::value& jv, const GuiIpEvent& e);
void tag_invoke(const json::value_from_tag&, json::value& jv, const ErrorMessage& e);

// Sends a named event with its JSON payload to the page.
void emit_json_event_to_gui(std::string_view event, const json::value& payload);

template <class Payload> void emit_event_to_gui(std::string_view event, const Payload& payload) {
    emit_json_event_to_gui(event, json::value_from(payload));
}

inline void emit_event_to_gui(std::string_view event, std::nullptr_t) {
    emit_json_event_to_gui(event, json::value{});
}

// Sends the window's "proxy/errors" notice with this code and message.
void emit_error_event_to_gui(std::string_view code, std::string message);

} // namespace quibel
