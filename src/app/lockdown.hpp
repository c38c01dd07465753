// Who may use the local server: the Host names it answers to, the page origins it admits
// and the networks the robot address may lie in.
#pragma once

#include "util/ip_address.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quibel {

using IpNetwork = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

// A page's access to a forwarded request: its answer readable (CORS headers), its answer
// withheld (no CORS headers), or nothing forwarded at all.
enum class CrossOrigin { admitted, withheld, refused };

class Lockdown {
public:
    // The names every page of this computer reaches the server by.
    static constexpr std::string_view builtin_hosts[] = {"127.0.0.1", "localhost", "[::1]"};

    // Host names checked against the built-in names only; every origin; any robot address.
    Lockdown() = default;

    // Extra host names as `parse_host_name` gives them; no origin list admits every origin;
    // no network list admits any robot address. An empty list admits nothing.
    Lockdown(std::vector<std::string> extra_hosts, std::optional<std::vector<std::string>> origins,
             std::optional<std::vector<IpNetwork>> robot_networks);

    // A Host header value: an accepted name with the server's port or none.
    bool host_allowed(std::string_view host, std::uint16_t port) const;
    // True for a listed origin, and for every origin when there is no list.
    bool origin_admitted(std::string_view origin) const;
    bool robot_allowed(const IpAddress& ip) const;

    bool has_origin_list() const { return origins_.has_value(); }
    bool has_network_list() const { return networks_.has_value(); }

    // The refusal a request gets before it is routed: 421 for a Host header naming another
    // host, 403 for a WebSocket upgrade from an origin not admitted. Nothing otherwise.
    std::optional<boost::beast::http::status>
    refusal(const boost::beast::http::request_header<>& req, bool opens_websocket,
            std::uint16_t port) const;

    // How a request for the forwarding route is treated, judged by its Origin.
    CrossOrigin cross_origin(const boost::beast::http::request_header<>& req) const;

private:
    std::vector<std::string> extra_hosts_;
    std::optional<std::vector<std::string>> origins_;
    std::optional<std::vector<IpNetwork>> networks_;
};

using SharedLockdown = std::shared_ptr<const Lockdown>;

// One entry of each list in its stored form, or nothing when it is not valid.
// A host name, an IPv4 address or a bracketed IPv6 address, lower case, without a port.
std::optional<std::string> parse_host_name(std::string_view text);
// An origin as browsers write it: scheme "://" host, then ":" port unless it is the default.
std::optional<std::string> parse_origin(std::string_view text);
// A network in CIDR form; a bare address stands for itself. An IPv4-mapped IPv6 network
// becomes the IPv4 network it maps.
std::optional<IpNetwork> parse_network(std::string_view text);

// True when a browser would only send this request after a successful preflight.
bool needs_preflight(const boost::beast::http::request_header<>& req);

// Drops every CORS header from a reply whose page may not read it, the robot's own included.
void withhold_cors(boost::beast::http::fields& reply);

} // namespace quibel
