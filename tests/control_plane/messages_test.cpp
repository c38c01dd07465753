// Control-plane messages: their JSON form and the strict reading of client texts.
#include "control_plane/messages.hpp"

#include <gtest/gtest.h>

namespace quibel {
namespace {

// `make_address` throws on text it cannot parse. This helper is only given valid literals.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// Checks the exact bytes written. `type` always comes first, `proxy_status` carries version 1, a
// missing address is written as null, an error's inner `payload` is always null, and IPv6
// addresses use their compressed form. The last case holds a real quote, backslash and newline,
// which must come out escaped as `\"`, `\\` and `\n`.
TEST(EventWriter, WritesTheExactTexts) {
    struct Case {
        Event event;
        const char* text;
    };
    const Case cases[] = {
        {Event::proxy_status(false, std::nullopt),
         R"({"type":"proxy_status","version":1,"status":false,"ip":null})"},
        {Event::proxy_status(true, ip("192.168.1.20")),
         R"({"type":"proxy_status","version":1,"status":true,"ip":"192.168.1.20"})"},
        {Event::status_set(true), R"({"type":"status","action":"set","payload":{"status":true}})"},
        {Event::status_set(false),
         R"({"type":"status","action":"set","payload":{"status":false}})"},
        {Event::ip_set(ip("192.168.1.20")),
         R"({"type":"ip","action":"set","payload":{"ip":"192.168.1.20"}})"},
        {Event::ip_set(std::nullopt), R"({"type":"ip","action":"set","payload":{"ip":null}})"},
        {Event::ip_set(ip("fe80::1")), R"({"type":"ip","action":"set","payload":{"ip":"fe80::1"}})"},
        {Event::error("invalid-command",
                      "Invalid command, please check your command and try again."),
         R"({"type":"error","action":"raise","payload":{"error_code":"invalid-command","error_message":"Invalid command, please check your command and try again.","payload":null}})"},
        {Event::error("unprocessable-command",
                      "Unprocessable command, please check your command and try again."),
         R"({"type":"error","action":"raise","payload":{"error_code":"unprocessable-command","error_message":"Unprocessable command, please check your command and try again.","payload":null}})"},
        {Event::error("x", "quote \" and \\ and \n"),
         R"({"type":"error","action":"raise","payload":{"error_code":"x","error_message":"quote \" and \\ and \n","payload":null}})"},
    };
    // The output is compared as a plain string, so member order and spacing matter as well as the
    // content.
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.event), c.text);
}

// Round trip: whatever `to_json_text` writes, `read_event` must parse back into an event that
// compares equal to the original.
TEST(EventWriter, WhatItWritesReadsBackAsTheSameEvent) {
    // The cases cover an IPv6 loopback address and a non-ASCII character in an error message, so
    // escaping and address parsing must both survive the round trip.
    for (const Event& e : {Event::proxy_status(true, ip("::1")), Event::status_set(false),
                           Event::ip_set(ip("10.0.0.5")), Event::error("k", "m\u00e9")}) {
        auto back = read_event(to_json_text(e));
        // Printing the written text on failure shows which event did not read back.
        ASSERT_TRUE(back) << to_json_text(e);
        EXPECT_EQ(*back, e);
    }
}

// The three outcomes a client text can have: an accepted set-ip command, an `invalid-command`
// reply or an `unprocessable-command` reply.
enum class Want { set_ip, invalid, unprocessable };

// An array nested `depth` levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A single table row: the client text and what it must classify as. The address only matters for
// `set_ip` rows.
struct ClassifyCase {
    std::string text;
    Want want;
    const char* ip = nullptr; // for set_ip: the address, or nullptr for none
};

// Found by googletest through argument-dependent lookup and used to print a failing parameter, so
// the report shows the JSON text instead of raw object bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.text; }

class ClientText : public testing::TestWithParam<ClassifyCase> {};

// `classify_client_text` returns either a `SetIp` command to apply or an `Event`, the error to
// send back to the client. An accepted row checks the parsed address, or that none was given. Any
// other row must get an error event with action `raise` and the matching error code.
TEST_P(ClientText, IsClassifiedAsSetIpInvalidOrUnprocessable) {
    // `address` is the row's `const char*`. Null stands for "no address expected".
    auto [text, want, address] = GetParam();
    auto outcome = classify_client_text(text);
    if (want == Want::set_ip) {
        auto* set = std::get_if<SetIp>(&outcome);
        ASSERT_TRUE(set) << text;
        if (address)
            EXPECT_EQ(set->ip, ip(address)) << text;
        else
            EXPECT_EQ(set->ip, std::nullopt) << text;
        return;
    }
    auto* reply = std::get_if<Event>(&outcome);
    ASSERT_TRUE(reply) << text;
    // An error reply is the `EventContent<ErrorMessage>` alternative of the event's `value`
    // variant. Any other event kind fails here.
    auto* error = std::get_if<EventContent<ErrorMessage>>(&reply->value);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->action, Action::raise);
    EXPECT_EQ(error->payload.error_code,
              want == Want::invalid ? "invalid-command" : "unprocessable-command")
        << text;
}

// Accepted: member order does not matter, unknown members are ignored, and an empty or null `ip`
// means no address. Invalid: well-formed texts that are not a set-ip command, such as other event
// kinds, the wrong action or version 255. Unprocessable: everything malformed, including case
// mismatches, a missing or null payload, address text that is not exactly an address, versions
// that are negative, above 255 or not integers, wrong member types, duplicate names, an inner
// error payload other than null, trailing text, trailing commas, comments and unclosed nesting.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientText,
    testing::Values(
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"192.168.1.20"}})",
                     Want::set_ip, "192.168.1.20"},
        ClassifyCase{R"({"payload":{"ip":"10.0.0.7"},"action":"set","type":"ip"})", Want::set_ip,
                     "10.0.0.7"},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"10.0.0.7","port":80},"id":5})",
                     Want::set_ip, "10.0.0.7"},
        ClassifyCase{R"(  {"type":"ip","action":"set","payload":{}}  )", Want::set_ip},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":null}})", Want::set_ip},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"fe80::1"}})", Want::set_ip,
                     "fe80::1"},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"x":{"a":1,"b":[{"a":1}]}}})",
                     Want::set_ip},
        ClassifyCase{R"({"type":"ip","action":"raise","payload":{"ip":"10.0.0.7"}})",
                     Want::invalid},
        ClassifyCase{R"({"type":"status","action":"set","payload":{"status":true}})",
                     Want::invalid},
        ClassifyCase{R"({"type":"proxy_status","version":1,"status":true})", Want::invalid},
        ClassifyCase{R"({"type":"proxy_status","version":255,"status":false,"ip":"::1"})",
                     Want::invalid},
        ClassifyCase{R"({"type":"error","action":"raise","payload":{"error_code":"a","error_message":"b","payload":null}})",
                     Want::invalid},
        ClassifyCase{R"({"type":"IP","action":"set","payload":{"ip":"10.0.0.7"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set"})", Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":null})", Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"Set","payload":{"ip":"10.0.0.7"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"192.168.1"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"010.0.0.1"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"fe80::1%eth0"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"[::1]"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":" 10.0.0.7"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":7}})", Want::unprocessable},
        ClassifyCase{R"({"type":"proxy_status","version":256,"status":true})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"proxy_status","version":-1,"status":true})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"proxy_status","version":1.0,"status":true})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"proxy_status","status":true})", Want::unprocessable},
        ClassifyCase{R"({"type":"status","action":"set","payload":{"status":"true"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"error","action":"raise","payload":{"error_code":"a","error_message":"b"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"error","action":"raise","payload":{"error_code":"a","error_message":"b","payload":{}}})",
                     Want::unprocessable},
        ClassifyCase{"hello", Want::unprocessable}, ClassifyCase{"", Want::unprocessable},
        ClassifyCase{"   ", Want::unprocessable}, ClassifyCase{"42", Want::unprocessable},
        ClassifyCase{R"("ip")", Want::unprocessable}, ClassifyCase{"true", Want::unprocessable},
        ClassifyCase{"null", Want::unprocessable}, ClassifyCase{"[]", Want::unprocessable},
        ClassifyCase{R"({"action":"set","payload":{}})", Want::unprocessable},
        ClassifyCase{R"({"type":1,"action":"set","payload":{}})", Want::unprocessable},
        ClassifyCase{R"({"type":"ip","type":"ip","action":"set","payload":{}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":null,"ip":"10.0.0.1"}})",
                     Want::unprocessable},
        // The values of ignored members are skipped, whatever they hold.
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"a":{"k":1,"k":2}}})",
                     Want::set_ip},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"10.0.0.7"},"x":{"k":1,"k":[2]}})",
                     Want::set_ip, "10.0.0.7"},
        ClassifyCase{R"({"type":"proxy_status","version":1,"status":true,"payload":{"k":1,"k":2}})",
                     Want::invalid},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{},"x":)" + nested(200) + "}",
                     Want::set_ip},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"x":)" +
                         nested(max_command_depth - 2) + "}}",
                     Want::set_ip},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"x":)" +
                         nested(max_command_depth - 1) + "}}",
                     Want::unprocessable},
        // Duplicates count at the two levels read, for names read or not.
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"k":1,"k":1}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{},"k":[],"k":[]})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"10.0.0.7"},"payload":{}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1\u0000evil"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1\u0000"}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{}}{"type":"ip","action":"set","payload":{}})",
                     Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{}} x)", Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{},})", Want::unprocessable},
        ClassifyCase{R"({"type":"ip","action":"set","payload":{}} // c)", Want::unprocessable},
        ClassifyCase{"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
                     Want::unprocessable}));

// `render` gives a diagnostic text form: the event kind wraps its content, an optional address
// shows as `Some(...)` or `None`, strings are quoted, and an error's empty inner payload shows as
// `()`.
TEST(EventRendering, MatchesTheDiagnosticForm) {
    EXPECT_EQ(render(Event::ip_set(ip("192.168.1.20"))),
              "Ip(EventContent { action: Set, payload: IpEvent { ip: Some(192.168.1.20) } })");
    EXPECT_EQ(render(Event::status_set(false)),
              "Status(EventContent { action: Set, payload: StatusEvent { status: false } })");
    EXPECT_EQ(render(Event::proxy_status(true, std::nullopt)),
              "ProxyStatus(ProxyStatusEvent { version: 1, status: true, ip: None })");
    EXPECT_EQ(render(Event::error("no-ip-ws",
                                  "No IP address provided for the robot, please provide one.")),
              "Error(EventContent { action: Raise, payload: ErrorMessage { error_code: "
              "\"no-ip-ws\", error_message: \"No IP address provided for the robot, please "
              "provide one.\", payload: () } })");
}

} // namespace
} // namespace quibel
