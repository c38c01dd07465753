// Host names, origin and robot network allow-lists, over real requests on loopback.
#include "app/lockdown.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>

namespace quibel {
namespace {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;
using test::CaseName;

std::string replace_port(std::string text, std::uint16_t port) {
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
        text.replace(at, 6, std::to_string(port));
    for (auto at = text.find("{other}"); at != std::string::npos; at = text.find("{other}"))
        text.replace(at, 7, std::to_string(port + 1));
    return text;
}

// Requests from raw bytes. A connection that switched protocols stays open as long as this
// object, so the session behind it can be seen.
class Connections {
public:
    // The answer's head, and its body unless it switched protocols.
    test::HttpResponse send(std::uint16_t port, const std::string& bytes) {
        // A raw socket sends the bytes exactly as written, so malformed or duplicated Host lines
        // reach the server unchanged.
        auto socket = test::connect_raw(io_, port);
        net::write(socket, net::buffer(bytes));
        test::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Only the head is read first. After a 101 answer the connection speaks WebSocket, so
        // reading a body would wait forever.
        http::read_header(socket, buffer, parser);
        if (parser.get().result() == http::status::switching_protocols)
            open_.push_back(std::move(socket));
        else if (!parser.is_done())
            http::read(socket, buffer, parser);
        return parser.release();
    }

private:
    // Declared before `open_`, so the kept sockets are destroyed before the io_context they use.
    // The sockets are only used synchronously, so the context is never run.
    net::io_context io_;
    std::vector<test::tcp::socket> open_;
};

// True when any header name begins with the lowercase prefix "access-control-". The comparison is
// case-sensitive.
bool has_cors(const test::HttpResponse& res) {
    for (const auto& field : res)
        if (std::string_view{field.name_string()}.starts_with("access-control-")) return true;
    return false;
}

// A minimal WebSocket upgrade with neither Host nor Origin, so each test adds its own. It ends
// after the last header line, so callers append the blank line.
const std::string upgrade_headers = "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// A core with the proxy on and a robot at 127.0.0.1, screening with `lockdown`.
class LockedCore : public test::FreshApp {
public:
    explicit LockedCore(Lockdown lockdown) : running(std::move(lockdown)) {
        setenv("ROBOT_PORT_LOCALHOST", std::to_string(robot.port()).c_str(), 1);
        running.set_ip(ip::make_address("127.0.0.1"));
        running.set_proxy(true);
        robot.on_http([](const test::HttpRequest&) {
            // 11 is Beast's encoding of HTTP/1.1.
            test::HttpResponse res{http::status::ok, 11};
            res.set("access-control-allow-origin", "*");
            res.set("access-control-expose-headers", "x-robot");
            res.body() = "robot";
            res.prepare_payload();
            return res;
        });
    }

    ~LockedCore() { unsetenv("ROBOT_PORT_LOCALHOST"); }

    // Fills in the placeholders with this core's port. Upgraded connections stay open for as long
    // as `connections` lives.
    test::HttpResponse send(const std::string& bytes, Connections& connections) {
        return connections.send(running.port, replace_port(bytes, running.port));
    }

    // Uses a fresh Connections, so an upgraded socket is closed as soon as this returns.
    test::HttpResponse send(const std::string& bytes) {
        Connections connections;
        return send(bytes, connections);
    }

    test::Diagnostics diagnostics;
    // Declared before `running`, so the robot exists before the core starts and outlives it. The
    // constructor body reads its port.
    test::Robot robot;
    test::RunningCore running;
};

// ---------------------------------------------------------------------------------------------
// Host names, on every route.

struct HostCase {
    const char* name;
    const char* host; // nullptr: no Host header; {port} is the server's, {other} another
    bool accepted;
};

// One core serves every case of the suite, so the tests compare robot counts taken before and
// after a case, not absolute counts.
class HostHeaders : public testing::TestWithParam<HostCase> {
protected:
    static inline std::unique_ptr<LockedCore> core;

    static void SetUpTestSuite() {
        core = std::make_unique<LockedCore>(Lockdown{{"quibel.test"}, std::nullopt, std::nullopt});
    }

    static void TearDownTestSuite() { core.reset(); }
};

TEST_P(HostHeaders, AreCheckedOnEveryRoute) {
    auto [name, host, accepted] = GetParam();
    // The "two host headers" case embeds a CRLF in its value and so sends a second Host line.
    std::string host_line = host ? "Host: " + std::string{host} + "\r\n" : "";
    auto requests_before = core->robot.requests().size();
    auto sessions_before = core->robot.ws_sessions();
    // The WebSocket layer itself answers an upgrade without Host with 400, as it always did.
    bool upgrades_open = host != nullptr;
    auto upgraded = upgrades_open ? http::status::switching_protocols : http::status::bad_request;

    struct Route {
        const char* name;
        std::string head;
        http::status when_accepted;
    };

    // The four routes: a forwarded GET, a preflight answered by the proxy, a control-plane upgrade
    // and a relay upgrade.
    Route routes[] = {
        {"forwarding", "GET /api HTTP/1.1\r\n" + host_line + "Origin: http://page.test\r\n",
         http::status::ok},
        {"preflight",
         "OPTIONS /api HTTP/1.1\r\n" + host_line +
             "Origin: http://page.test\r\nAccess-Control-Request-Method: PUT\r\n",
         http::status::no_content},
        {"control plane", "GET /proxy/status HTTP/1.1\r\n" + host_line + upgrade_headers, upgraded},
        {"relay", "GET /stream HTTP/1.1\r\n" + host_line + upgrade_headers, upgraded},
    };
    // One Connections for all routes keeps both upgraded sockets open until the robot's session
    // count is checked below.
    Connections connections;
    for (auto& route : routes) {
        SCOPED_TRACE(route.name);
        auto res = core->send(route.head + "\r\n", connections);
        if (accepted) {
            EXPECT_EQ(res.result(), route.when_accepted);
            continue;
        }
        // Every refusal has the same shape: 421 with an empty body, Content-Length 0 and no CORS
        // headers, whatever the route.
        EXPECT_EQ(res.result(), http::status::misdirected_request);
        EXPECT_EQ(res.body(), "");
        EXPECT_EQ(res[http::field::content_length], "0");
        EXPECT_FALSE(has_cors(res));
    }
    if (accepted) {
        // The forwarded GET must reach the robot. Only the relay upgrade opens a robot session, so
        // the session count rises by one.
        EXPECT_TRUE(core->robot.wait_for_requests(requests_before + 1));
        if (upgrades_open) {
            EXPECT_TRUE(core->robot.wait_for_ws_sessions(sessions_before + 1));
        }
    } else {
        // A refused request never reaches the robot, on any route.
        EXPECT_EQ(core->robot.requests().size(), requests_before);
        EXPECT_EQ(core->robot.ws_sessions(), sessions_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostHeaders,
    testing::Values(
        HostCase{"none", nullptr, true}, HostCase{"ipv4", "127.0.0.1", true},
        HostCase{"ipv4 with port", "127.0.0.1:{port}", true},
        HostCase{"localhost", "localhost", true},
        HostCase{"localhost with port", "localhost:{port}", true},
        HostCase{"localhost in capitals", "LOCALHOST:{port}", true},
        HostCase{"localhost mixed case", "LocalHost", true}, HostCase{"ipv6", "[::1]", true},
        HostCase{"ipv6 with port", "[::1]:{port}", true},
        HostCase{"added name", "quibel.test:{port}", true},
        HostCase{"added name in capitals", "Quibel.TEST", true},
        HostCase{"other name", "rebind.example", false},
        HostCase{"other name with port", "rebind.example:{port}", false},
        HostCase{"ipv4 other port", "127.0.0.1:{other}", false},
        HostCase{"localhost port 80", "localhost:80", false},
        HostCase{"empty port", "127.0.0.1:", false},
        HostCase{"port with leading zero", "localhost:0{port}", false},
        HostCase{"localhost trailing dot", "localhost.", false},
        HostCase{"subdomain of localhost", "app.localhost:{port}", false},
        HostCase{"added name as suffix", "quibel.test.rebind.example", false},
        HostCase{"ipv6 without brackets", "::1", false},
        HostCase{"ipv6 other port", "[::1]:{other}", false}, HostCase{"other ipv6", "[::2]", false},
        HostCase{"other loopback ipv4", "127.0.0.2:{port}", false},
        HostCase{"short ipv4", "127.1", false}, HostCase{"any address", "0.0.0.0", false},
        HostCase{"user info", "user@localhost", false}, HostCase{"empty", "", false},
        HostCase{"percent escape", "local%68ost", false},
        HostCase{"two host headers", "127.0.0.1\r\nHost: 127.0.0.1", false}),
    CaseName{});

// HTTP/1.0 has no required Host, so a request without one is forwarded. A foreign Host is still
// refused, and the fresh robot sees only the first request.
TEST(HostHeadersHttp10, WithoutHostIsForwarded) {
    LockedCore core{Lockdown{}};
    auto res = core.send("GET /api HTTP/1.0\r\n\r\n");
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), "robot");
    auto refused = core.send("GET /api HTTP/1.0\r\nHost: rebind.example\r\n\r\n");
    EXPECT_EQ(refused.result(), http::status::misdirected_request);
    EXPECT_EQ(core.robot.requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The origin allow-list.

struct OriginCase {
    const char* name;
    const char* origin; // nullptr: no Origin header
    bool listed;        // the answer is for the page to read
};

// Lists one origin with an explicit port and one with the https default port, to check exact
// matching of scheme, host and port.
class OriginList : public testing::TestWithParam<OriginCase> {
protected:
    static inline std::unique_ptr<LockedCore> core;

    static void SetUpTestSuite() {
        core = std::make_unique<LockedCore>(
            Lockdown{{},
                     std::vector<std::string>{"http://listed.test:5173", "https://app.test"},
                     std::nullopt});
    }

    static void TearDownTestSuite() { core.reset(); }

    std::string origin_line() const {
        auto origin = GetParam().origin;
        return origin ? "Origin: " + std::string{origin} + "\r\n" : "";
    }

    // The CORS headers are there, for this origin, exactly when it is listed or absent.
    void expect_cors(const test::HttpResponse& res) {
        // With no Origin the answer carries the wildcard. A listed origin is echoed back with
        // credentials and the method list. An unlisted one gets no CORS header at all, not even
        // the robot's.
        auto [name, origin, listed] = GetParam();
        if (!origin) {
            EXPECT_EQ(res["access-control-allow-origin"], "*");
        } else if (listed) {
            EXPECT_EQ(res["access-control-allow-origin"], origin);
            EXPECT_EQ(res["access-control-allow-credentials"], "true");
            EXPECT_EQ(res["access-control-allow-methods"],
                      "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        } else {
            EXPECT_FALSE(has_cors(res));
        }
    }

    // A request without Origin is admitted like one from a listed origin.
    bool admitted() const { return !GetParam().origin || GetParam().listed; }
};

TEST_P(OriginList, PreflightsCarryCorsOnlyForListedOrigins) {
    // A preflight is always answered 204 with an empty body. The requested header "x-token" is
    // allowed only when the origin is admitted.
    auto res = core->send("OPTIONS /api HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + origin_line() +
                          "Access-Control-Request-Method: PUT\r\n"
                          "Access-Control-Request-Headers: x-token\r\n\r\n");
    EXPECT_EQ(res.result(), http::status::no_content);
    EXPECT_EQ(res.body(), "");
    expect_cors(res);
    if (admitted()) {
        EXPECT_EQ(res["access-control-allow-headers"], "x-token");
    }
}

TEST_P(OriginList, ForwardedRepliesCarryCorsOnlyForListedOrigins) {
    auto before = core->robot.requests().size();
    // A GET with only safe headers needs no preflight, so it is forwarded for every origin. Only
    // its CORS headers differ.
    auto res = core->send("GET /api HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + origin_line() +
                          "Accept: application/json\r\n\r\n");
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), "robot");
    // The robot's own CORS headers never reach a page of another origin.
    expect_cors(res);
    ASSERT_TRUE(core->robot.wait_for_requests(before + 1));
}

TEST_P(OriginList, RequestsNeedingAPreflightAreForwardedOnlyForListedOrigins) {
    auto before = core->robot.requests().size();
    // The custom header and the JSON content type make this request one that needs a preflight.
    // For an unlisted origin the proxy answers 403 itself, and the robot never sees it.
    auto res = core->send("PUT /api HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + origin_line() +
                          "X-Token: abc\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\n\r\n{}");
    if (admitted()) {
        EXPECT_EQ(res.result(), http::status::ok);
        ASSERT_TRUE(core->robot.wait_for_requests(before + 1));
    } else {
        EXPECT_EQ(res.result(), http::status::forbidden);
        EXPECT_EQ(res.body(), "");
        EXPECT_EQ(core->robot.requests().size(), before);
    }
    // The 403 also carries no CORS header for an unlisted origin.
    expect_cors(res);
}

TEST_P(OriginList, ErrorRepliesCarryCorsOnlyForListedOrigins) {
    // The platform client takes its opening message and then the status event caused by switching
    // the proxy off.
    test::WsClient platform{core->running.port};
    platform.read();
    // With the proxy off, the proxy answers the request itself with an error, so the CORS rules
    // for its own replies can be checked.
    core->running.set_proxy(false);
    platform.read(); // the status event
    auto res =
        core->send("GET /api HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + origin_line() + "\r\n");
    // Switched back on right after the request, because the core is shared by the whole suite.
    core->running.set_proxy(true);
    EXPECT_EQ(res.result(), http::status::not_found);
    EXPECT_EQ(res.body(), "Proxy is not activated, please activate the proxy. : no error captured");
    expect_cors(res);
}

TEST_P(OriginList, WebSocketUpgradesFromUnlistedOriginsAre403) {
    auto sessions = core->robot.ws_sessions();
    Connections connections;
    // Both upgrade routes are screened the same way: an admitted origin gets 101, an unlisted one
    // gets an empty 403 without CORS. Only an admitted relay adds a robot session.
    for (const char* target : {"/proxy/status", "/stream"}) {
        SCOPED_TRACE(target);
        auto res =
            core->send(std::string{"GET "} + target + " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" +
                           origin_line() + upgrade_headers + "\r\n",
                       connections);
        if (admitted()) {
            EXPECT_EQ(res.result(), http::status::switching_protocols);
        } else {
            EXPECT_EQ(res.result(), http::status::forbidden);
            EXPECT_EQ(res.body(), "");
            EXPECT_EQ(res[http::field::content_length], "0");
            EXPECT_FALSE(has_cors(res));
        }
    }
    if (admitted())
        EXPECT_TRUE(core->robot.wait_for_ws_sessions(sessions + 1));
    else
        EXPECT_EQ(core->robot.ws_sessions(), sessions);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginList,
    testing::Values(OriginCase{"listed", "http://listed.test:5173", true},
                    OriginCase{"listed default port", "https://app.test", true},
                    OriginCase{"absent", nullptr, false},
                    OriginCase{"unlisted", "http://rebind.example", false},
                    OriginCase{"null", "null", false},
                    OriginCase{"other port", "http://listed.test:5174", false},
                    OriginCase{"no port", "http://listed.test", false},
                    OriginCase{"other scheme", "https://listed.test:5173", false},
                    OriginCase{"other scheme default port", "http://app.test", false},
                    OriginCase{"trailing slash", "https://app.test/", false}),
    CaseName{});

// With the proxy off, an unlisted relay upgrade gets 403 and raises no event. A listed one gets
// 404 and raises "proxy-not-running-ws". So the first event the platform reads proves the refusal
// emitted nothing.
TEST(OriginListRelay, UnlistedUpgradeRaisesNoEventWhileTheProxyIsOff) {
    LockedCore core{Lockdown{{}, std::vector<std::string>{"http://listed.test"}, std::nullopt}};
    core.running.set_proxy(false);
    test::WsClient platform{core.running.port};
    platform.read();
    auto refused = core.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n"
                             "Origin: http://rebind.example\r\n" +
                             upgrade_headers + "\r\n");
    EXPECT_EQ(refused.result(), http::status::forbidden);
    auto listed = core.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n"
                            "Origin: http://listed.test\r\n" +
                            upgrade_headers + "\r\n");
    EXPECT_EQ(listed.result(), http::status::not_found);
    // The first event the platform sees is the listed page's refusal: events keep their order.
    auto event = platform.read_json();
    EXPECT_EQ(event.at("payload").at("error_code"), "proxy-not-running-ws");
}

// ---------------------------------------------------------------------------------------------
// The robot network allow-list.

struct NetworkCase {
    const char* name;
    const char* address;
    bool allowed;
};

class RobotNetworks : public testing::TestWithParam<NetworkCase> {
protected:
    // Two IPv4 networks and one IPv6 network, so boundaries of /8, /24 and an IPv6 /8 can be
    // probed.
    static Lockdown lockdown() {
        std::vector<IpNetwork> networks;
        for (auto text : {"10.0.0.0/8", "192.168.50.0/24", "fd00::/8"})
            networks.push_back(*parse_network(text));
        return Lockdown{{}, std::nullopt, std::move(networks)};
    }
};

TEST_P(RobotNetworks, AddressIsAllowedInsideAListedNetworkOnly) {
    auto [name, address, allowed] = GetParam();
    EXPECT_EQ(lockdown().robot_allowed(ip::make_address(address)), allowed) << address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RobotNetworks,
    testing::Values(NetworkCase{"slash 8 first", "10.0.0.0", true},
                    NetworkCase{"slash 8 inside", "10.20.30.40", true},
                    NetworkCase{"slash 8 last", "10.255.255.255", true},
                    NetworkCase{"below slash 8", "9.255.255.255", false},
                    NetworkCase{"above slash 8", "11.0.0.0", false},
                    NetworkCase{"slash 24 first", "192.168.50.0", true},
                    NetworkCase{"slash 24 last", "192.168.50.255", true},
                    NetworkCase{"below slash 24", "192.168.49.255", false},
                    NetworkCase{"above slash 24", "192.168.51.0", false},
                    NetworkCase{"ipv6 inside", "fd12:3456::1", true},
                    NetworkCase{"ipv6 last", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
                    NetworkCase{"ipv6 below", "fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
                    NetworkCase{"ipv6 link local", "fe80::1", false},
                    NetworkCase{"loopback", "127.0.0.1", false},
                    NetworkCase{"mapped inside", "::ffff:10.1.2.3", true},
                    NetworkCase{"mapped slash 24", "::ffff:192.168.50.7", true},
                    NetworkCase{"mapped outside", "::ffff:192.168.51.7", false},
                    NetworkCase{"mapped loopback", "::ffff:127.0.0.1", false},
                    NetworkCase{"compatible form", "::10.1.2.3", false}),
    CaseName{});

TEST(RobotNetworksMapped, MappedAddressesAreJudgedAsIpv4) {
    Lockdown ipv6_only{{}, std::nullopt, std::vector<IpNetwork>{*parse_network("::/0")}};
    EXPECT_TRUE(ipv6_only.robot_allowed(ip::make_address("2001:db8::1")));
    EXPECT_FALSE(ipv6_only.robot_allowed(ip::make_address("::ffff:192.168.1.20")));
    Lockdown mapped_entry{
        {}, std::nullopt, std::vector<IpNetwork>{*parse_network("::ffff:10.0.0.0/104")}};
    EXPECT_TRUE(mapped_entry.robot_allowed(ip::make_address("10.9.9.9")));
    EXPECT_TRUE(mapped_entry.robot_allowed(ip::make_address("::ffff:10.9.9.9")));
    EXPECT_FALSE(mapped_entry.robot_allowed(ip::make_address("11.0.0.1")));
    // An empty list allows no address, while a Lockdown with no list (the default) allows any.
    Lockdown none{{}, std::nullopt, std::vector<IpNetwork>{}};
    EXPECT_FALSE(none.robot_allowed(ip::make_address("10.0.0.1")));
    EXPECT_TRUE(Lockdown{}.robot_allowed(ip::make_address("203.0.113.9")));
}

// An accepted address is broadcast as an "ip set" event to both clients. Each refused address gets
// the unprocessable-command error on the sender only. The stored address and the single "proxy/ip"
// GUI event stay as they were.
TEST(RobotNetworksControlPlane, OutsideAddressIsUnprocessableAndLeavesTheAddress) {
    test::FreshApp fresh;
    test::Diagnostics diagnostics;
    test::RunningCore running{
        Lockdown{{}, std::nullopt, std::vector<IpNetwork>{*parse_network("192.168.50.0/24")}}};
    test::WsClient a{running.port};
    test::WsClient b{running.port};
    a.read();
    b.read();
    a.send(R"({"type":"ip","action":"set","payload":{"ip":"192.168.50.20"}})");
    EXPECT_EQ(a.read(), R"({"type":"ip","action":"set","payload":{"ip":"192.168.50.20"}})");
    EXPECT_EQ(b.read(), R"({"type":"ip","action":"set","payload":{"ip":"192.168.50.20"}})");
    for (const char* address : {"192.168.51.20", "::ffff:192.168.51.20", "10.0.0.1"}) {
        a.send(std::string{R"({"type":"ip","action":"set","payload":{"ip":")"} + address + "\"}}");
        EXPECT_EQ(a.read(), R"({"type":"error","action":"raise","payload":{"error_code":)"
                            R"("unprocessable-command","error_message":"Unprocessable command, )"
                            R"(please check your command and try again.","payload":null}})");
    }
    // Reads the address inside the state's `with`, as every other access does.
    auto ip = running.core.proxy_state->with([](ProxyState& s) { return s.ip; });
    EXPECT_EQ(ip, ip::make_address("192.168.50.20"));
    EXPECT_EQ(test::app().events_named("proxy/ip").size(), 1u);
    // Clearing needs no network; a mapped address inside one is taken.
    a.send(R"({"type":"ip","action":"set","payload":{"ip":null}})");
    EXPECT_EQ(a.read(), R"({"type":"ip","action":"set","payload":{"ip":null}})");
    a.send(R"({"type":"ip","action":"set","payload":{"ip":"::ffff:192.168.50.9"}})");
    EXPECT_EQ(a.read(), R"({"type":"ip","action":"set","payload":{"ip":"::ffff:192.168.50.9"}})");
    // b saw only the accepted changes.
    EXPECT_EQ(b.read(), R"({"type":"ip","action":"set","payload":{"ip":null}})");
}

// ---------------------------------------------------------------------------------------------
// Entries of the lists, as the settings give them.

struct EntryCase {
    const char* name;
    const char* text;
    const char* stored; // nullptr: invalid
};

// Host names are lowercased. IPv6 is written compressed, lowercased and bracketed. A port, a
// trailing dot, an underscore, a leading hyphen, an empty label, a scheme, a zone or non-ASCII
// bytes make an entry invalid.
class HostNameEntries : public testing::TestWithParam<EntryCase> {};

TEST_P(HostNameEntries, ParseToTheirStoredForm) {
    auto [name, text, stored] = GetParam();
    auto got = parse_host_name(text);
    EXPECT_EQ(got, stored ? std::optional<std::string>{stored} : std::nullopt) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostNameEntries,
                         testing::Values(EntryCase{"name", "quibel.test", "quibel.test"},
                                         EntryCase{"capitals", "Quibel.Test", "quibel.test"},
                                         EntryCase{"single label", "robothost", "robothost"},
                                         EntryCase{"ipv4", "192.168.1.5", "192.168.1.5"},
                                         EntryCase{"ipv6 bracketed", "[FD00:0::1]", "[fd00::1]"},
                                         EntryCase{"ipv6 bare", "fd00::1", "[fd00::1]"},
                                         EntryCase{"with port", "quibel.test:14115", nullptr},
                                         EntryCase{"trailing dot", "quibel.test.", nullptr},
                                         EntryCase{"underscore", "quibel_test", nullptr},
                                         EntryCase{"leading hyphen", "-quibel.test", nullptr},
                                         EntryCase{"empty label", "quibel..test", nullptr},
                                         EntryCase{"scheme", "http://quibel.test", nullptr},
                                         EntryCase{"scoped ipv6", "[fe80::1%eth0]", nullptr},
                                         EntryCase{"not ascii",
                                                   "qu\xc3\xaf"
                                                   "bel.test",
                                                   nullptr}),
                         CaseName{});

class OriginEntries : public testing::TestWithParam<EntryCase> {};

TEST_P(OriginEntries, ParseToTheFormBrowsersSend) {
    auto [name, text, stored] = GetParam();
    auto got = parse_origin(text);
    EXPECT_EQ(got, stored ? std::optional<std::string>{stored} : std::nullopt) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginEntries,
    testing::Values(
        EntryCase{"https", "https://activities.example.org", "https://activities.example.org"},
        EntryCase{"with port", "http://localhost:5173", "http://localhost:5173"},
        EntryCase{"capitals", "HTTPS://Activities.Example.ORG", "https://activities.example.org"},
        EntryCase{"default http port", "http://a.test:80", "http://a.test"},
        EntryCase{"default https port", "https://a.test:443", "https://a.test"},
        EntryCase{"http on 443", "http://a.test:443", "http://a.test:443"},
        EntryCase{"trailing slash", "https://a.test/", "https://a.test"},
        EntryCase{"ipv4", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        EntryCase{"ipv6", "http://[0:0::1]:8080", "http://[::1]:8080"},
        EntryCase{"null", "null", nullptr}, EntryCase{"star", "*", nullptr},
        EntryCase{"no scheme", "a.test", nullptr}, EntryCase{"path", "https://a.test/app", nullptr},
        EntryCase{"query", "https://a.test?x", nullptr},
        EntryCase{"user info", "https://u@a.test", nullptr},
        EntryCase{"port too large", "https://a.test:65536", nullptr},
        EntryCase{"no host", "file:///tmp", nullptr}),
    CaseName{});

class NetworkEntries : public testing::TestWithParam<EntryCase> {};

// A network is one of two IP families, so the printed form is taken from whichever one was parsed.
TEST_P(NetworkEntries, ParseToCanonicalNetworks) {
    auto [name, text, stored] = GetParam();
    auto got = parse_network(text);
    ASSERT_EQ(got.has_value(), stored != nullptr) << text;
    if (!got) return;
    std::string written = std::visit([](const auto& n) { return n.to_string(); }, *got);
    EXPECT_EQ(written, stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkEntries,
                         testing::Values(EntryCase{"slash 8", "10.0.0.0/8", "10.0.0.0/8"},
                                         EntryCase{"host bits", "10.1.2.3/8", "10.0.0.0/8"},
                                         EntryCase{"bare ipv4", "192.168.1.20", "192.168.1.20/32"},
                                         EntryCase{"everything", "0.0.0.0/0", "0.0.0.0/0"},
                                         EntryCase{"ipv6", "fd00::/8", "fd00::/8"},
                                         EntryCase{"bare ipv6", "fe80::1", "fe80::1/128"},
                                         EntryCase{"mapped", "::ffff:192.168.0.0/112",
                                                   "192.168.0.0/16"},
                                         EntryCase{"prefix too long", "10.0.0.0/33", nullptr},
                                         EntryCase{"ipv6 prefix too long", "fd00::/129", nullptr},
                                         EntryCase{"signed prefix", "10.0.0.0/+8", nullptr},
                                         EntryCase{"empty prefix", "10.0.0.0/", nullptr},
                                         EntryCase{"short ipv4", "10/8", nullptr},
                                         EntryCase{"name", "robot.local/24", nullptr},
                                         EntryCase{"scoped", "fe80::1%eth0/64", nullptr}),
                         CaseName{});

struct PreflightCase {
    const char* name;
    const char* head; // request line and headers
    bool needed;
};

class PreflightNeeded : public testing::TestWithParam<PreflightCase> {};

TEST_P(PreflightNeeded, AsABrowserDecides) {
    auto [name, head, needed] = GetParam();
    http::request_parser<http::empty_body> parser;
    boost::system::error_code ec;
    // The appended blank line ends the head, so the parser has a complete request before
    // needs_preflight looks at it.
    std::string bytes = std::string{head} + "\r\n";
    parser.put(net::buffer(bytes), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(needs_preflight(parser.get()), needed);
}

// Only GET, HEAD and POST in capitals count as safe methods. A POST needs no preflight with a form
// or plain-text content type, but does with JSON. A custom header, Authorization, an
// Accept-Language value with "@" or an Accept value with braces also makes one necessary.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreflightNeeded,
    testing::Values(
        PreflightCase{"plain get",
                      "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\nCookie: c=1\r\n"
                      "Referer: http://a/\r\nSec-Fetch-Mode: cors\r\nAccept: */*\r\n"
                      "Accept-Language: fr-FR,fr;q=0.9\r\nOrigin: http://a\r\n",
                      false},
        PreflightCase{"form post",
                      "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 0\r\n",
                      false},
        PreflightCase{"text post", "POST / HTTP/1.1\r\nContent-Type: text/plain; charset=utf-8\r\n",
                      false},
        PreflightCase{"head", "HEAD / HTTP/1.1\r\n", false},
        PreflightCase{"put", "PUT / HTTP/1.1\r\n", true},
        PreflightCase{"delete", "DELETE / HTTP/1.1\r\n", true},
        PreflightCase{"lower case get", "get / HTTP/1.1\r\n", true},
        PreflightCase{"json post", "POST / HTTP/1.1\r\nContent-Type: application/json\r\n", true},
        PreflightCase{"custom header", "GET / HTTP/1.1\r\nX-Token: a\r\n", true},
        PreflightCase{"authorization", "GET / HTTP/1.1\r\nAuthorization: Bearer a\r\n", true},
        PreflightCase{"odd language", "GET / HTTP/1.1\r\nAccept-Language: fr@x\r\n", true},
        PreflightCase{"unsafe accept", "GET / HTTP/1.1\r\nAccept: {x}\r\n", true}),
    CaseName{});

} // namespace
} // namespace quibel
