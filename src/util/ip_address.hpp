// The address type of robots and networks.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace quibel {

using IpAddress = boost::asio::ip::address;

} // namespace quibel
