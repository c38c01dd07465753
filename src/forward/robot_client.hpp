// The robot client: connections to the robot, their pool, and requests with their redirects.
#pragma once

#include "app/runtime.hpp"
#include "util/ip_address.hpp"
#include "util/http_message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace quibel {

// One per server start, shared by forwarding and the relay. Keeps idle connections to the
// robot for reuse and follows the redirects that stay on the robot's address and port.
class HttpClient {
public:
    enum class Stage { build, execute, body };

    struct Failure {
        Stage stage;
        std::string description;
    };

    using Result = boost::system::result<HttpReply, Failure>;

    // `own` is the proxy's listening endpoint: nothing is ever sent there.
    explicit HttpClient(std::optional<net::ip::tcp::endpoint> own = std::nullopt)
        : own_(std::move(own)) {}

    // Sends the request to the robot as it stands but for its framing, target and Host,
    // which the client sets, on a pooled connection of the calling loop when one is idle.
    net::awaitable<Result> send(http::request<http::string_body> req, IpAddress robot,
                                std::uint16_t port);

    // A fresh connection to the robot (names are never resolved), on `executor`: on a
    // session's own event loop its completions need no hand-off.
    net::awaitable<boost::system::result<net::ip::tcp::socket>>
    connect(IpAddress robot, std::uint16_t port, net::any_io_executor executor);

    static constexpr std::size_t max_idle_per_host = 32;
    static constexpr int max_redirects = 10;

private:
    struct Leased {
        net::ip::tcp::socket stream;
        bool reused;
    };

    bool is_own(const net::ip::address& addr, std::uint16_t port) const;
    net::awaitable<boost::system::result<Leased>> lease(const IpAddress& robot,
                                                         std::uint16_t port);
    void give_back(const IpAddress& robot, std::uint16_t port, net::ip::tcp::socket stream);
    net::awaitable<Result> send_once(http::request<http::string_body>& req,
                                     const IpAddress& robot, std::uint16_t port);

    std::optional<net::ip::tcp::endpoint> own_;
    std::mutex mutex_;
    // Idle connections per event loop, robot host and port: one is only reused on its own
    // loop, where its completions need no hand-over.
    using PoolKey = std::tuple<net::execution_context*, IpAddress, std::uint16_t>;
    std::map<PoolKey, std::vector<net::ip::tcp::socket>> idle_; // guarded by mutex_
};

using SharedHttpClient = std::shared_ptr<HttpClient>;

// The robot's port: 80, or ROBOT_PORT_LOCALHOST (default 8080) for exactly 127.0.0.1.
std::uint16_t robot_port(const IpAddress& ip);
// The address as a URL host: IPv6 in brackets.
std::string robot_host(const IpAddress& ip);

} // namespace quibel
