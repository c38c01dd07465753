// Control-plane messages: their JSON form, the strict reader of client texts, broadcasting.
#include "control_plane/messages.hpp"

#include "util/ip_address.hpp"
#include "util/text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

namespace quibel {

namespace {

// Any action other than set is written as "raise".
std::string_view action_text(Action a) { return a == Action::set ? "set" : "raise"; }

// Builds the envelope of type, action and payload that error, status and ip events share. Proxy
// status events put their fields at the top level instead and never go through here.
template <class Payload>
json::object content_json(std::string_view type, const EventContent<Payload>& c,
                          json::value payload) {
    json::object o;
    o["type"] = type;
    o["action"] = action_text(c.action);
    o["payload"] = std::move(payload);
    return o;
}

// What the reader keeps of one member's value: its kind, and its content when it is a
// scalar. Containers are skipped; only the payload object is looked into.
struct Scalar {
    // Absent means the member never appeared. Object and array record only that a container stood
    // there, because the reader stores no container contents here.
    enum class Kind {
        absent,
        null,
        boolean,
        signed_int,
        unsigned_int,
        real,
        string,
        object,
        array
    };
    Kind kind = Kind::absent;
    bool boolean = false;
    std::int64_t signed_int = 0;
    std::uint64_t unsigned_int = 0;
    // Collects the pieces of a string value as the parser delivers them. No other value kind
    // writes here.
    std::string text;
};

// The member names of one object. Sorted once at its end rather than searched per name, so
// that many names cost n log n whatever their spelling.
class MemberNames {
public:
    // Names are stored back to back in one arena string and located by offset and size, not by
    // pointer. A span therefore stays valid when appending reallocates the arena.
    void add(std::string_view name) {
        spans_.push_back({arena_.size(), name.size()});
        arena_ += name;
    }

    // Sorts the spans by their text, then looks for two equal neighbours. Example: the names ip,
    // status, ip sort to ip, ip, status, and the first pair matches, so this returns true. The
    // sort reorders the spans, which is harmless because each object's list is checked only at
    // that object's end.
    bool has_duplicate() {
        auto view = [this](Span s) { return std::string_view{arena_}.substr(s.at, s.size); };
        std::sort(spans_.begin(), spans_.end(), [&](Span a, Span b) { return view(a) < view(b); });
        return std::adjacent_find(spans_.begin(), spans_.end(), [&](Span a, Span b) {
                   return view(a) == view(b);
               }) != spans_.end();
    }

private:
    struct Span {
        std::size_t at;
        std::size_t size;
    };
    std::string arena_;
    std::vector<Span> spans_;
};

// The members of the command object and of its payload that some type reads.
struct TopMembers {
    Scalar type, action, payload, version, status, ip;
};

struct PayloadMembers {
    Scalar status, ip, error_code, error_message, payload;
};

// Reads a client text in one pass, keeping only the members the reader uses: the command
// object's and its payload's. Their member names are checked for duplicates; the values of
// other members are checked for syntax only, whatever they hold.
class CommandReader {
public:
    // Maximum size_t values lift the parser's own size limits, which basic_parser reads from its
    // handler. Nesting is bounded instead by max_depth, set in read_event.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    TopMembers top;
    PayloadMembers payload;
    bool payload_duplicate = false;
    // Set only by fail(). read_event reports it when parsing stops; if it is still null, the
    // result is "not JSON".
    const char* failure = nullptr;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    // An object that is the value of the top-level payload key starts payload tracking. That
    // tracking first clears the payload members and their names.
    bool on_object_begin(boost::system::error_code& ec) {
        if (slot_ == &top.payload) {
            in_payload_ = true;
            payload = {};
            payload_names_ = {};
        }
        return open(Scalar::Kind::object, ec);
    }

    // Depth is lowered first, so depth 0 here means the command object has just closed. A
    // duplicate top-level name fails the whole parse. A duplicate payload name only sets a flag,
    // which read_typed checks for every type except proxy status, since that type never reads the
    // payload. Clearing slot_ keeps a later value from landing in a key's slot.
    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        --depth_;
        slot_ = nullptr;
        if (depth_ == 0 && top_names_.has_duplicate()) return fail("duplicate member", ec);
        if (depth_ == 1 && in_payload_) {
            in_payload_ = false;
            payload_duplicate = payload_duplicate || payload_names_.has_duplicate();
        }
        return true;
    }

    bool on_array_begin(boost::system::error_code& ec) { return open(Scalar::Kind::array, ec); }

    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth_;
        slot_ = nullptr;
        return true;
    }

    // A key can arrive in several pieces. They are gathered only at the two tracked levels, and
    // on_key completes the name.
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
        if (tracked()) key_.append(s.data(), s.size());
        return true;
    }

    // At depth 1 the name belongs to the command object; otherwise tracked() means it is inside
    // the payload. An unknown name gets a null slot, so its value is parsed but not kept, though
    // the name still counts for the duplicate check.
    bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
        if (!tracked()) return true;
        key_.append(s.data(), s.size());
        if (depth_ == 1) {
            top_names_.add(key_);
            slot_ = top_slot(key_);
        } else {
            payload_names_.add(key_);
            slot_ = payload_slot(key_);
        }
        key_.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
        if (slot_) slot_->text.append(s.data(), s.size());
        return true;
    }

    // Appends the final piece, then records the string kind and clears the slot.
    bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (slot_) slot_->text.append(s.data(), s.size());
        return value(Scalar::Kind::string, ec);
    }

    bool on_number_part(json::string_view, boost::system::error_code&) { return true; }

    // The parser calls this for integers that fit int64, negative ones included. Larger positive
    // integers go to on_uint64.
    bool on_int64(std::int64_t i, json::string_view, boost::system::error_code& ec) {
        if (slot_) slot_->signed_int = i;
        return value(Scalar::Kind::signed_int, ec);
    }

    bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code& ec) {
        if (slot_) slot_->unsigned_int = u;
        return value(Scalar::Kind::unsigned_int, ec);
    }

    // Only the kind of a real number is kept; its value is discarded.
    bool on_double(double, json::string_view, boost::system::error_code& ec) {
        return value(Scalar::Kind::real, ec);
    }

    bool on_bool(bool b, boost::system::error_code& ec) {
        if (slot_) slot_->boolean = b;
        return value(Scalar::Kind::boolean, ec);
    }

    bool on_null(boost::system::error_code& ec) { return value(Scalar::Kind::null, ec); }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

private:
    // Inside the command object, or inside its payload object.
    bool tracked() const { return depth_ == 1 || (depth_ == 2 && in_payload_); }

    Scalar* top_slot(std::string_view name) {
        if (name == "type") return &top.type;
        if (name == "action") return &top.action;
        if (name == "payload") return &top.payload;
        if (name == "version") return &top.version;
        if (name == "status") return &top.status;
        if (name == "ip") return &top.ip;
        return nullptr;
    }

    Scalar* payload_slot(std::string_view name) {
        if (name == "status") return &payload.status;
        if (name == "ip") return &payload.ip;
        if (name == "error_code") return &payload.error_code;
        if (name == "error_message") return &payload.error_message;
        if (name == "payload") return &payload.payload;
        return nullptr;
    }

    // At depth 0 only an object is accepted, so a text such as [1] fails with "not an object". The
    // container's kind goes into the pending slot, and the slot is cleared so nothing nested
    // inside is stored in it.
    bool open(Scalar::Kind kind, boost::system::error_code& ec) {
        if (depth_ == 0 && kind != Scalar::Kind::object) return fail("not an object", ec);
        if (slot_) slot_->kind = kind;
        slot_ = nullptr;
        ++depth_;
        return true;
    }

    // A scalar at depth 0 means the whole text is a bare value, such as 5 or "x", which is
    // rejected.
    bool value(Scalar::Kind kind, boost::system::error_code& ec) {
        if (depth_ == 0) return fail("not an object", ec);
        if (slot_) slot_->kind = kind;
        slot_ = nullptr;
        return true;
    }

    // Returning false with a set code makes the parser stop. read_event then reads the reason kept
    // in failure.
    bool fail(const char* why, boost::system::error_code& ec) {
        failure = why;
        ec = json::error::syntax;
        return false;
    }

    std::size_t depth_ = 0;
    bool in_payload_ = false;
    Scalar* slot_ = nullptr; // where the value after the last tracked key goes
    std::string key_;
    MemberNames top_names_;
    MemberNames payload_names_;
};

using ReadResult = boost::system::result<Event, std::string>;
template <class T> using Field = boost::system::result<T, std::string>;

using Kind = Scalar::Kind;

// Matches the text against the wire constants. A non-string value or any other text gives "bad
// action".
Field<Action> read_action(const Scalar& v) {
    if (v.kind == Kind::absent) return std::string{"missing action"};
    if (v.kind == Kind::string && v.text == wire::action_set) return Action::set;
    if (v.kind == Kind::string && v.text == wire::action_raise) return Action::raise;
    return std::string{"bad action"};
}

Field<bool> read_bool(const Scalar& v, std::string_view name) {
    if (v.kind == Kind::absent) return "missing " + std::string{name};
    if (v.kind == Kind::boolean) return v.boolean;
    return "bad " + std::string{name};
}

// An absent ip and a null ip both mean no address.
Field<std::optional<IpAddress>> read_ip(const Scalar& v) {
    if (v.kind == Kind::absent || v.kind == Kind::null) return std::optional<IpAddress>{};
    if (v.kind != Kind::string) return std::string{"ip is not a string"};
    // Standard forms only: no scope suffix, no shortened or octal IPv4.
    auto addr = parse_ip(v.text);
    if (!addr) return std::string{"bad ip"};
    return std::optional<IpAddress>{*addr};
}

// Proxy status reads version, status and ip from the command object itself and needs neither
// action nor payload. The other three types read their fields from the payload object.
ReadResult read_typed(std::string_view type, const CommandReader& r) {
    const TopMembers& o = r.top;
    if (type == wire::type_proxy_status) {
        const Scalar& v = o.version;
        // An unsigned value above 255 is clamped to 256 so that the range check rejects it without
        // a narrowing cast. Example: 300 becomes 256, then "version out of range". -1 arrives as
        // signed and fails the same way. 7 passes and becomes a uint8_t.
        std::int64_t version = -1;
        if (v.kind == Kind::absent) return std::string{"missing version"};
        if (v.kind == Kind::signed_int) version = v.signed_int;
        else if (v.kind == Kind::unsigned_int)
            version = v.unsigned_int > 255 ? 256 : static_cast<std::int64_t>(v.unsigned_int);
        else return std::string{"version is not an integer"};
        if (version < 0 || version > 255) return std::string{"version out of range"};
        auto status = read_bool(o.status, "status");
        if (!status) return status.error();
        auto ip = read_ip(o.ip);
        if (!ip) return ip.error();
        return Event{ProxyStatusEvent{static_cast<std::uint8_t>(version), *status, *ip}};
    }
    // The checks run in this order: action, payload present, payload is an object, no duplicate
    // payload names. The first failure decides the message.
    auto action = read_action(o.action);
    if (!action) return action.error();
    if (o.payload.kind == Kind::absent) return std::string{"missing payload"};
    if (o.payload.kind != Kind::object) return std::string{"payload is not an object"};
    if (r.payload_duplicate) return std::string{"duplicate member in payload"};
    const PayloadMembers& p = r.payload;
    if (type == wire::type_status) {
        auto status = read_bool(p.status, "status");
        if (!status) return status.error();
        return Event{EventContent<StatusEvent>{*action, {*status}}};
    }
    if (type == wire::type_ip) {
        auto ip = read_ip(p.ip);
        if (!ip) return ip.error();
        return Event{EventContent<IpEvent>{*action, {*ip}}};
    }
    // "error"
    if (p.error_code.kind != Kind::string || p.error_message.kind != Kind::string)
        return std::string{"bad error record"};
    // The inner payload must be present and null. An absent one fails too, since absent is not
    // null. Example: {"error_code":"x","error_message":"y"} gives "bad error payload".
    if (p.payload.kind != Kind::null) return std::string{"bad error payload"};
    return Event{EventContent<ErrorMessage>{*action, {p.error_code.text, p.error_message.text}}};
}

// Renders an optional address as Some(...) or None for diagnostic text.
std::string render_ip(const std::optional<IpAddress>& ip) {
    return ip ? "Some(" + ip->to_string() + ")" : "None";
}

std::string render_string(std::string_view s) { return quote_for_diagnostic(s); }

} // namespace

// Error events built here always carry the raise action.
Event Event::error(std::string_view kind, std::string message) {
    return Event{EventContent<ErrorMessage>{Action::raise, {std::string{kind}, std::move(message)}}};
}

Event Event::status_set(bool status) {
    return Event{EventContent<StatusEvent>{Action::set, {status}}};
}

Event Event::ip_set(std::optional<IpAddress> ip) {
    return Event{EventContent<IpEvent>{Action::set, {ip}}};
}

// Proxy status events built here always carry version 1.
Event Event::proxy_status(bool status, std::optional<IpAddress> ip) {
    return Event{ProxyStatusEvent{1, status, ip}};
}

// Proxy status serialises as a flat object that names its own type. The other events go through
// the type, action and payload envelope; the error payload is converted with json::value_from.
std::string to_json_text(const Event& event) {
    json::object o = std::visit(
        [](const auto& v) -> json::object {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, EventContent<ErrorMessage>>) {
                return content_json(wire::type_error, v, json::value_from(v.payload));
            } else if constexpr (std::is_same_v<V, EventContent<StatusEvent>>) {
                return content_json(wire::type_status, v,
                                    json::object{{"status", v.payload.status}});
            } else if constexpr (std::is_same_v<V, EventContent<IpEvent>>) {
                json::object p;
                p["ip"] = ip_to_json(v.payload.ip);
                return content_json(wire::type_ip, v, std::move(p));
            } else {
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

// more=false tells the parser that the text is complete. If it consumes less than the whole text
// without an error, the rest is reported as trailing text. Beyond max_command_depth levels of
// nesting, parsing fails. The type must be a string naming one of the four known types before
// read_typed runs.
boost::system::result<Event, std::string> read_event(std::string_view text) {
    json::parse_options options;
    options.max_depth = max_command_depth;
    json::basic_parser<CommandReader> parser{options};
    boost::system::error_code ec;
    auto n = parser.write_some(false, text.data(), text.size(), ec);
    const CommandReader& r = parser.handler();
    if (ec) return std::string{r.failure ? r.failure : "not JSON"};
    if (n != text.size()) return std::string{"trailing text"};
    if (r.top.type.kind != Kind::string) return std::string{"missing type"};
    std::string_view t = r.top.type.text;
    if (t != wire::type_error && t != wire::type_status && t != wire::type_ip &&
        t != wire::type_proxy_status)
        return std::string{"unknown type"};
    return read_typed(t, r);
}

// Only an ip event with the set action becomes a SetIp. Text that fails read_event gives an
// unprocessable-command error. A valid event of any other kind gives an invalid-command error.
// Example: a status set command gives invalid_command.
std::variant<SetIp, Event> classify_client_text(std::string_view text) {
    auto event = read_event(text);
    if (!event)
        return Event::error(kind::unprocessable_command,
                            std::string{message::unprocessable_command});
    if (auto* ip = std::get_if<EventContent<IpEvent>>(&event->value);
        ip && ip->action == Action::set)
        return SetIp{ip->payload.ip};
    return Event::error(kind::invalid_command, std::string{message::invalid_command});
}

// Builds a readable, debug-style text of an event for diagnostic lines. Action names are
// capitalised here, unlike the wire form.
std::string render(const Event& event) {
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

// Serialises once into a shared constant string, so copies of the pointer share one text.
EventText shared_json_text(const Event& event) {
    return std::make_shared<const std::string>(to_json_text(event));
}

// A failed send is not retried: the event is dropped, and one diagnostic line carries its rendered
// form and the channel-closed text.
void broadcast_event_to_ws(const EventSender& sender, Event event) {
    if (sender.send(shared_json_text(event)))
        write_diagnostic("Error while sending event to ws. Probably no quibel-activities client "
                         "is connected. Event: " +
                         render(event) + ", Error: " + std::string{channel_closed_text});
}

} // namespace quibel
