// The address type of robots and networks, and how its text is read.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace quibel {

using IpAddress = boost::asio::ip::address;

// Reads an address in its standard text form only: dotted decimal with four parts and no
// leading zeros, or IPv6 without brackets or a scope. The system's own parser varies (on
// Windows it takes "192.168.1" and octal parts), so the same text means the same robot
// everywhere.
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text);
std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text);
std::optional<IpAddress> parse_ip(std::string_view text);

} // namespace quibel
