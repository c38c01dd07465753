/*
 * Turns control-plane events into compact JSON and back, and sorts what a client sends.
 * to_json_text builds one Boost.JSON object per variant alternative and serialises it. read_event
 * makes two passes over a client text: a streaming pass with DuplicateCheck refuses bad syntax,
 * repeated members and trailing text, then a tree parse whose object read_typed checks field by
 * field against the wire names. classify_client_text reduces that reading to a set-IP command or
 * an error reply. render gives the one-line diagnostic form that broadcast_event_to_ws reports
 * when a send fails.
 */
#include "events_ws.hpp"

#include "env_override.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

namespace quibel {

namespace {

// Any value other than set maps to "raise"; the enum has only these two.
std::string_view action_text(Action a) { return a == Action::set ? "set" : "raise"; }

// The record nests its own "payload": null, which read_typed demands back as null when it reads an
// error event.
json::object error_json(const ErrorMessage& e) {
    json::object o;
    o["error_code"] = e.error_code;
    o["error_message"] = e.error_message;
    o["payload"] = nullptr;
    return o;
}

// The shared frame of the three EventContent alternatives. Boost.JSON objects keep insertion
// order, so Event::status_set(true) serialises as
// {"type":"status","action":"set","payload":{"status":true}}.
template <class Payload>
json::object content_json(std::string_view type, const EventContent<Payload>& c,
                          json::value payload) {
    json::object o;
    o["type"] = type;
    o["action"] = action_text(c.action);
    o["payload"] = std::move(payload);
    return o;
}

// Validates syntax and refuses an object member given twice, at any depth. Boost.JSON's
// tree parser would silently keep the last of two duplicates.
struct DuplicateCheck {
    // The limits basic_parser consults, set to the largest size_t so that this pass refuses no
    // text on size alone.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // One list of seen keys per open object, innermost last. Arrays push nothing, so a key is
    // checked only against its own object: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
    std::vector<std::vector<std::string>> keys;
    // A key that reaches the parser in parts is gathered here until on_key completes it.
    std::string key;
    bool duplicate = false;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code&) {
        keys.emplace_back();
        return true;
    }

    bool on_object_end(std::size_t, boost::system::error_code&) {
        keys.pop_back();
        return true;
    }

    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::system::error_code&) { return true; }

    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
        key.append(s.data(), s.size());
        return true;
    }

    // A linear search of the current object's keys. Returning false with ec set stops the parser;
    // the duplicate flag lets read_event tell this case from a plain syntax error, since both
    // arrive as json::error::syntax.
    bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
        key.append(s.data(), s.size());
        auto& seen = keys.back();
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            duplicate = true;
            ec = json::error::syntax;
            return false;
        }
        seen.push_back(std::move(key));
        // After the move the buffer's content is unspecified, so clear() makes it empty for the
        // next key.
        key.clear();
        return true;
    }

    // Values and comments need no check; each handler returns true so parsing goes on.
    bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) {
        return true;
    }
    bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

using ReadResult = boost::system::result<Event, std::string>;
template <class T> using Field = boost::system::result<T, std::string>;

// The match is exact and case-sensitive: "Set", a number or an absent member all give an error.
Field<Action> read_action(const json::object& o) {
    auto* v = o.if_contains("action");
    if (!v) return std::string{"missing action"};
    auto* s = v->if_string();
    if (s && *s == wire::action_set) return Action::set;
    if (s && *s == wire::action_raise) return Action::raise;
    return std::string{"bad action"};
}

// Only a JSON true or false is accepted; 1 or "true" gives "bad <name>".
Field<bool> read_bool(const json::object& o, std::string_view name) {
    auto* v = o.if_contains(name);
    if (!v) return "missing " + std::string{name};
    if (auto* b = v->if_bool()) return *b;
    return "bad " + std::string{name};
}

// An absent member and a null both read as no address. A non-string gives "ip is not a string"; a
// text with a scope suffix such as "%eth0" gives "bad ip".
Field<std::optional<IpAddress>> read_ip(const json::object& o) {
    auto* v = o.if_contains("ip");
    if (!v || v->is_null()) return std::optional<IpAddress>{};
    auto* s = v->if_string();
    if (!s) return std::string{"ip is not a string"};
    std::string_view text{s->data(), s->size()};
    // A scope suffix is not part of an address's text form.
    if (text.find('%') != std::string_view::npos) return std::string{"bad ip"};
    boost::system::error_code ec;
    // make_address takes the text form of either an IPv4 or an IPv6 address.
    auto addr = boost::asio::ip::make_address(std::string{text}, ec);
    if (ec) return std::string{"bad ip"};
    return std::optional<IpAddress>{addr};
}

// The pointer points into o and is valid only while o lives.
Field<const json::object*> read_payload_object(const json::object& o) {
    auto* v = o.if_contains("payload");
    if (!v) return std::string{"missing payload"};
    if (auto* p = v->if_object()) return p;
    return std::string{"payload is not an object"};
}

// proxy_status is flat, with no action or payload; every other type needs both, with its fields
// inside payload. read_event has already refused unknown types, so the last branch handles only
// "error".
ReadResult read_typed(std::string_view type, const json::object& o) {
    if (type == wire::type_proxy_status) {
        auto* v = o.if_contains("version");
        if (!v) return std::string{"missing version"};
        // Boost.JSON stores integers that fit int64 as int64 and only larger positive ones as
        // uint64, which the uint64 branch clamps to 256 so the range check refuses them. So 300
        // and -1 give "version out of range", and 1.5 gives "version is not an integer".
        std::int64_t version = -1;
        if (auto* i = v->if_int64()) version = *i;
        else if (auto* u = v->if_uint64()) version = *u > 255 ? 256 : static_cast<std::int64_t>(*u);
        else return std::string{"version is not an integer"};
        if (version < 0 || version > 255) return std::string{"version out of range"};
        auto status = read_bool(o, "status");
        if (!status) return status.error();
        auto ip = read_ip(o);
        if (!ip) return ip.error();
        return Event{ProxyStatusEvent{static_cast<std::uint8_t>(version), *status, *ip}};
    }
    auto action = read_action(o);
    if (!action) return action.error();
    auto payload = read_payload_object(o);
    if (!payload) return payload.error();
    const json::object& p = **payload;
    if (type == wire::type_status) {
        auto status = read_bool(p, "status");
        if (!status) return status.error();
        return Event{EventContent<StatusEvent>{*action, {*status}}};
    }
    if (type == wire::type_ip) {
        auto ip = read_ip(p);
        if (!ip) return ip.error();
        return Event{EventContent<IpEvent>{*action, {*ip}}};
    }
    // "error"
    auto* code = p.if_contains("error_code");
    auto* msg = p.if_contains("error_message");
    auto* inner = p.if_contains("payload");
    // Both fields must be strings, and the nested payload must be present and null, matching what
    // error_json writes.
    if (!code || !code->is_string() || !msg || !msg->is_string())
        return std::string{"bad error record"};
    if (!inner || !inner->is_null()) return std::string{"bad error payload"};
    return Event{EventContent<ErrorMessage>{
        *action, {std::string{code->get_string()}, std::string{msg->get_string()}}}};
}

// Prints Some(address) or None.
std::string render_ip(const std::optional<IpAddress>& ip) {
    return ip ? "Some(" + ip->to_string() + ")" : "None";
}

std::string render_string(std::string_view s) { return quote_for_diagnostic(s); }

} // namespace

// Error events are always raise, and the kind becomes the record's error_code.
Event Event::error(std::string_view kind, std::string message) {
    return Event{EventContent<ErrorMessage>{Action::raise, {std::string{kind}, std::move(message)}}};
}

Event Event::status_set(bool status) {
    return Event{EventContent<StatusEvent>{Action::set, {status}}};
}

Event Event::ip_set(std::optional<IpAddress> ip) {
    return Event{EventContent<IpEvent>{Action::set, {ip}}};
}

// The proxy always writes version 1; read_typed accepts any version from 0 to 255.
Event Event::proxy_status(bool status, std::optional<IpAddress> ip) {
    return Event{ProxyStatusEvent{1, status, ip}};
}

std::string to_json_text(const Event& event) {
    // std::visit with if constexpr picks the JSON shape from the alternative's type at compile
    // time.
    json::object o = std::visit(
        [](const auto& v) -> json::object {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, EventContent<ErrorMessage>>) {
                return content_json(wire::type_error, v, error_json(v.payload));
            } else if constexpr (std::is_same_v<V, EventContent<StatusEvent>>) {
                return content_json(wire::type_status, v,
                                    json::object{{"status", v.payload.status}});
            } else if constexpr (std::is_same_v<V, EventContent<IpEvent>>) {
                json::object p;
                p["ip"] = ip_to_json(v.payload.ip);
                return content_json(wire::type_ip, v, std::move(p));
            } else {
                // Written flat, e.g. {"type":"proxy_status","version":1,"status":true,"ip":null}.
                json::object p;
                p["type"] = wire::type_proxy_status;
                p["version"] = v.version;
                p["status"] = v.status;
                p["ip"] = ip_to_json(v.ip);
                return p;
            }
        },
        event.value);
    return json::serialize(o);
}

boost::system::result<Event, std::string> read_event(std::string_view text) {
    {
        // Default parse_options accept strict JSON only: no comments and no trailing commas.
        json::basic_parser<DuplicateCheck> parser{json::parse_options{}};
        boost::system::error_code ec;
        // more=false marks the text as complete. n counts the characters consumed up to the end of
        // the first value, so a second value after it fails the check below as trailing text.
        auto n = parser.write_some(false, text.data(), text.size(), ec);
        if (ec) return std::string{parser.handler().duplicate ? "duplicate member" : "not JSON"};
        if (n != text.size()) return std::string{"trailing text"};
    }
    boost::system::error_code ec;
    // The first pass has already refused repeated members, so each member in this tree appears
    // exactly once in the text.
    json::value value = json::parse(json::string_view{text.data(), text.size()}, ec);
    if (ec) return std::string{"not JSON"};
    auto* o = value.if_object();
    if (!o) return std::string{"not an object"};
    auto* type = o->if_contains("type");
    // A type that is present but not a string is also reported as missing.
    if (!type || !type->is_string()) return std::string{"missing type"};
    std::string_view t{type->get_string().data(), type->get_string().size()};
    // Checking here lets read_typed treat any type it does not name as "error".
    if (t != wire::type_error && t != wire::type_status && t != wire::type_ip &&
        t != wire::type_proxy_status)
        return std::string{"unknown type"};
    return read_typed(t, *o);
}

std::variant<SetIp, Event> classify_client_text(std::string_view text) {
    // A text that fails to read gives unprocessable-command. A valid event that is not an ip set,
    // such as an ip raise or a status set, gives invalid-command. An ip set with a null or absent
    // ip becomes SetIp with no address.
    auto event = read_event(text);
    if (!event)
        return Event::error(kind::unprocessable_command,
                            std::string{message::unprocessable_command});
    if (auto* ip = std::get_if<EventContent<IpEvent>>(&event->value);
        ip && ip->action == Action::set)
        return SetIp{ip->payload.ip};
    return Event::error(kind::invalid_command, std::string{message::invalid_command});
}

std::string render(const Event& event) {
    // Diagnostics use capitalised action names, unlike the wire's "set" and "raise".
    auto action = [](Action a) { return a == Action::set ? "Set" : "Raise"; };
    return std::visit(
        [&](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, EventContent<ErrorMessage>>) {
                return std::string{"Error(EventContent { action: "} + action(v.action) +
                       ", payload: ErrorMessage { error_code: " +
                       render_string(v.payload.error_code) +
                       ", error_message: " + render_string(v.payload.error_message) +
                       ", payload: () } })";
            } else if constexpr (std::is_same_v<V, EventContent<StatusEvent>>) {
                return std::string{"Status(EventContent { action: "} + action(v.action) +
                       ", payload: StatusEvent { status: " +
                       (v.payload.status ? "true" : "false") + " } })";
            } else if constexpr (std::is_same_v<V, EventContent<IpEvent>>) {
                return std::string{"Ip(EventContent { action: "} + action(v.action) +
                       ", payload: IpEvent { ip: " + render_ip(v.payload.ip) + " } })";
            } else {
                return "ProxyStatus(ProxyStatusEvent { version: " + std::to_string(v.version) +
                       ", status: " + (v.status ? "true" : "false") +
                       ", ip: " + render_ip(v.ip) + " })";
            }
        },
        event.value);
}

// The diagnostic is written only when send returns true, which this code treats as the failed
// case.
void broadcast_event_to_ws(const EventSender& sender, Event event) {
    // A failed send leaves the event in place for the report.
    if (sender.send(std::move(event)))
        write_diagnostic("Error while sending event to ws. Probably no quibel-activities client "
                         "is connected. Event: " +
                         render(event) + ", Error: " + std::string{channel_closed_text});
}

} // namespace quibel
