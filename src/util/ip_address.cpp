// Addresses read from text by one grammar on every system.
#include "util/ip_address.hpp"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

namespace quibel {

namespace urls = boost::urls;
namespace ip = boost::asio::ip;

// The whole text must match the rule; any leftover byte, such as a trailing space, fails the
// parse.
std::optional<ip::address_v4> parse_ipv4(std::string_view text) {
    auto parsed = urls::grammar::parse(text, urls::ipv4_address_rule);
    if (!parsed) return std::nullopt;
    // to_bytes gives the four bytes in network order, the order address_v4 takes.
    return ip::address_v4{parsed->to_bytes()};
}

std::optional<ip::address_v6> parse_ipv6(std::string_view text) {
    auto parsed = urls::grammar::parse(text, urls::ipv6_address_rule);
    if (!parsed) return std::nullopt;
    return ip::address_v6{parsed->to_bytes()};
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {
        if (auto v4 = parse_ipv4(text)) return IpAddress{*v4};
        return std::nullopt;
    }
    if (auto v6 = parse_ipv6(text)) return IpAddress{*v6};
    return std::nullopt;
}

} // namespace quibel
