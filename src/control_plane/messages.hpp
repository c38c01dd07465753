// Control-plane messages: their JSON form, the strict reader of client texts, broadcasting.
#pragma once

#include "util/channel.hpp"
#include "events/errors.hpp"
#include "events/page_events.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quibel {

enum class Action { set, raise };

struct StatusEvent {
    bool status;
    bool operator==(const StatusEvent&) const = default;
};

struct IpEvent {
    std::optional<IpAddress> ip;
    bool operator==(const IpEvent&) const = default;
};

struct ProxyStatusEvent {
    std::uint8_t version;
    bool status;
    std::optional<IpAddress> ip;
    bool operator==(const ProxyStatusEvent&) const = default;
};

template <class Payload> struct EventContent {
    Action action;
    Payload payload;
    bool operator==(const EventContent&) const = default;
};

// One control-plane message, in either direction.
struct Event {
    std::variant<EventContent<ErrorMessage>, EventContent<StatusEvent>, EventContent<IpEvent>,
                 ProxyStatusEvent>
        value;

    static Event error(std::string_view kind, std::string message);
    static Event status_set(bool status);
    static Event ip_set(std::optional<IpAddress> ip);
    static Event proxy_status(bool status, std::optional<IpAddress> ip);

    bool operator==(const Event&) const = default;
};

namespace wire {
inline constexpr std::string_view type_error = "error";
inline constexpr std::string_view type_status = "status";
inline constexpr std::string_view type_ip = "ip";
inline constexpr std::string_view type_proxy_status = "proxy_status";
inline constexpr std::string_view action_set = "set";
inline constexpr std::string_view action_raise = "raise";
} // namespace wire

// The compact JSON text of an event.
std::string to_json_text(const Event& event);

// The deepest nesting of arrays and objects a client text may hold, anywhere in it. The
// parser descends recursively, so this bounds the stack a text can take on its event loop.
inline constexpr std::size_t max_command_depth = 256;

// Reads one client text strictly; the error text is for diagnostics only.
boost::system::result<Event, std::string> read_event(std::string_view text);

// What a client's text amounts to: the set-IP command, or the error reply for its sender.
struct SetIp {
    std::optional<IpAddress> ip;
};

std::variant<SetIp, Event> classify_client_text(std::string_view text);

// The one-line rendering used in diagnostics, e.g. `Status(EventContent { ... })`.
std::string render(const Event& event);

struct ShutdownSignal {};

// An event as the channel carries it to every session: its JSON text, made once and shared.
using EventText = std::shared_ptr<const std::string>;

EventText shared_json_text(const Event& event);

using EventChannel = Broadcast<EventText>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;
using ShutdownSender = Broadcast<ShutdownSignal>::Sender;
using ShutdownReceiver = Broadcast<ShutdownSignal>::Receiver;

inline constexpr std::size_t channel_capacity = 16;

// How many control-plane events the channel keeps for sessions that have not taken them. A
// session whose client stops reading ends once `channel_capacity` events wait behind its
// full queue; one whose client reads, but whose loop is busy, may fall this far behind.
inline constexpr std::size_t event_channel_retention = 1024;

// Publishes to every connected control-plane client; with none, a line on stderr.
void broadcast_event_to_ws(const EventSender& sender, Event event);

} // namespace quibel
