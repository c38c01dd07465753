// The robot client: connections to the robot, their pool, and requests with their redirects.
#pragma once

#include "app/runtime.hpp"
#include "util/ip_address.hpp"
#include "util/http_message.hpp"
#include "util/socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/system/result.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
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

    // A fresh connection to the robot (names are never resolved), on `executor`: on a
    // session's own event loop its completions need no hand-off.
    net::awaitable<boost::system::result<Socket>>
    connect(IpAddress robot, std::uint16_t port, net::any_io_executor executor);

    // Whether the endpoint is the proxy's own listener.
    bool is_own(const net::ip::address& addr, std::uint16_t port) const;
    // An idle connection of `loop` to the robot that is still fit for a request.
    std::optional<Socket> take_idle(net::execution_context& loop, const IpAddress& robot,
                                    std::uint16_t port);
    void give_back(const IpAddress& robot, std::uint16_t port, Socket stream);

    static constexpr std::size_t max_idle_per_host = 32;
    static constexpr int max_redirects = 10;

private:
    std::optional<net::ip::tcp::endpoint> own_;
    std::mutex mutex_;
    // Idle connections per event loop, robot host and port: one is only reused on its own
    // loop, where its completions need no hand-over.
    using PoolKey = std::tuple<net::execution_context*, IpAddress, std::uint16_t>;
    std::map<PoolKey, std::vector<Socket>> idle_; // guarded by mutex_
};

using SharedHttpClient = std::shared_ptr<HttpClient>;

// One request's trip to the robot, driven by its completions: a pooled connection of the
// caller's loop or a fresh one, the request written, the answer read, redirects that stay on
// the robot followed, and an idempotent request sent once more when a pooled connection turns
// out closed before any answer. One per client connection, reused by its requests: the read
// buffer stays.
class RobotExchange {
public:
    using Done = std::function<void(HttpClient::Result)>;

    RobotExchange(net::any_io_executor executor, Done done)
        : executor_(std::move(executor)), done_(std::move(done)) {}

    // Sends the request as it stands but for its framing, target and Host, which are set
    // here. `owner` is held until `done` has run; one request at a time.
    void send(HttpClient& client, http::request<http::string_body> req, IpAddress robot,
              std::uint16_t port, std::shared_ptr<void> owner);

private:
    void start_attempt();
    void on_connect(boost::system::error_code ec);
    void write();
    void on_write(boost::system::error_code ec);
    void read_head();
    void on_head(boost::system::error_code ec, std::size_t n);
    void on_body(boost::system::error_code ec);
    // Drops the robot connection and tries again on another, when that is allowed.
    bool retry();
    void fail(HttpClient::Stage stage, std::string description);
    void complete(HttpClient::Result result);

    net::any_io_executor executor_;
    Done done_;
    HttpClient* client_ = nullptr;
    std::shared_ptr<void> owner_;
    http::request<http::string_body> req_;
    IpAddress robot_;
    std::uint16_t port_ = 0;
    int redirects_ = 0;
    int attempt_ = 0;
    bool reused_ = false;
    bool may_retry_ = false;
    std::optional<Socket> stream_;
    std::string head_; // the request's head as written; its room serves the next one too
    std::optional<http::request_serializer<http::string_body>> serializer_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::response_parser<ReceivedBody>> parser_;
    std::optional<http::fields> head_fields_;
};

// The robot's port: 80, or ROBOT_PORT_LOCALHOST (default 8080) for exactly 127.0.0.1.
std::uint16_t robot_port(const IpAddress& ip);
// The address as a URL host: IPv6 in brackets.
std::string robot_host(const IpAddress& ip);

} // namespace quibel
