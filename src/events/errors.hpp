// The error catalogue: window error codes, control-plane error kinds and their messages.
#pragma once

#include "util/diagnostics.hpp"

#include <string>
#include <string_view>

namespace quibel {

// The error record carried by control-plane error events and the page's "proxy/errors".
// Its payload is always empty, written as null.
struct ErrorMessage {
    // Holds either a window code from the code namespace (emit_error_event_to_gui) or a
    // control-plane kind (Event::error).
    std::string error_code;
    std::string error_message;

    // Defaulted equality compares both strings; Event's defaulted equality relies on it.
    bool operator==(const ErrorMessage&) const = default;
};

// Window error codes; all carry the same message.
namespace code {
// Each code goes out as error_code of the "proxy/errors" page event, always paired with
// window_error_text. For example, a failed send to a control-plane client raises err005.
inline constexpr std::string_view err001 = "ERR001";
inline constexpr std::string_view err002 = "ERR002";
inline constexpr std::string_view err003 = "ERR003";
inline constexpr std::string_view err004 = "ERR004";
inline constexpr std::string_view err005 = "ERR005";
} // namespace code

// The error_message that goes with every window code.
inline constexpr std::string_view window_error_text =
    "Quibel Proxy failed to connect to Quibel Activities";

// Control-plane error kinds.
namespace kind {
// Each kind becomes the error_code of a control-plane error event and is paired with one of the
// texts in the message namespace.
inline constexpr std::string_view proxy_not_running_http = "proxy-not-running-http";
inline constexpr std::string_view no_ip_http = "no-ip-http";
inline constexpr std::string_view http_request_build = "http-request-build";
inline constexpr std::string_view http_request_execute = "http-request-execute";
inline constexpr std::string_view http_body_read = "http-body-read";
inline constexpr std::string_view proxy_not_running_ws = "proxy-not-running-ws";
inline constexpr std::string_view no_ip_ws = "no-ip-ws";
inline constexpr std::string_view ws_upgrade_request = "ws-upgrade-request";
inline constexpr std::string_view ws_upgrade = "ws-upgrade";
inline constexpr std::string_view ws_send_upstream = "ws-send-upstream";
inline constexpr std::string_view ws_send_downstream = "ws-send-downstream";
// Sent when a client text fails read_event or names an address the lockdown refuses.
// invalid_command is for a text that reads well but is not an ip set command.
inline constexpr std::string_view unprocessable_command = "unprocessable-command";
inline constexpr std::string_view invalid_command = "invalid-command";
} // namespace kind

namespace message {
inline constexpr std::string_view proxy_not_running =
    "Proxy is not activated, please activate the proxy.";
inline constexpr std::string_view no_ip =
    "No IP address provided for the robot, please provide one.";
inline constexpr std::string_view internal = "Please contact the support. Internal proxy error.";
inline constexpr std::string_view robot_unreachable =
    "Please verify the robot is running. Verify its IP address by typing it directly in a "
    "browser. Error when trying to connect to the robot.";
inline constexpr std::string_view connection_error =
    "Please verify your internet connection and its stability. Connection error. ";
// classify_client_text pairs this text with kind::unprocessable_command, and the next one with
// kind::invalid_command.
inline constexpr std::string_view unprocessable_command =
    "Unprocessable command, please check your command and try again.";
inline constexpr std::string_view invalid_command =
    "Invalid command, please check your command and try again.";
inline constexpr std::string_view no_error_captured = "no error captured";
} // namespace message

} // namespace quibel
