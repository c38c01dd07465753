#pragma once

#include "events_ws.hpp"
#include "server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace quibel {

// What the forwarding route hands over for one request.
struct ForwardRequest {
    http::verb method = http::verb::get;
    std::string method_text;
    std::string path;
    QueryMap query;
    http::fields headers;
    std::string body;
    unsigned version = 11;
};

// One per server start, shared by forwarding and the relay. Keeps idle connections to the
// robot for reuse and follows the redirects that stay on the robot's address and port.
class HttpClient {
public:
    enum class Stage { build, execute, body };

    struct Failure {
        Stage stage;
        std::string description;
    };

    struct Request {
        std::string method_text; // as received; it also gives the verb
        std::string host; // text form; IPv6 in brackets
        std::uint16_t port = 80;
        std::string target; // path and query
        http::fields headers;
        std::string body;
    };

    using Result = boost::system::result<HttpReply, Failure>;

    // `own` is the proxy's listening endpoint: nothing is ever sent there.
    explicit HttpClient(net::any_io_executor executor,
                        std::optional<net::ip::tcp::endpoint> own = std::nullopt)
        : executor_(std::move(executor)), own_(std::move(own)) {}

    net::awaitable<Result> send(Request request);

    // A fresh connection to host:port (an IP literal as in a URL; names are never resolved),
    // on `executor` when given: on a session's own event loop its completions need no hand-off.
    net::awaitable<boost::system::result<net::ip::tcp::socket>>
    connect(std::string host, std::uint16_t port, net::any_io_executor executor = {});

    static constexpr std::size_t max_idle_per_host = 32;
    static constexpr int max_redirects = 10;

private:
    struct Leased {
        net::ip::tcp::socket stream;
        bool reused;
    };

    bool is_own(const net::ip::address& addr, std::uint16_t port) const;
    net::awaitable<boost::system::result<Leased>> lease(const std::string& host,
                                                         std::uint16_t port);
    void give_back(const std::string& host, std::uint16_t port, net::ip::tcp::socket stream);
    net::awaitable<Result> send_once(http::request<http::string_body>& req,
                                     const std::string& host, std::uint16_t port);

    net::any_io_executor executor_;
    std::optional<net::ip::tcp::endpoint> own_;
    std::mutex mutex_;
    // Idle connections per event loop, robot host and port: one is only reused on its own
    // loop, where its completions need no hand-over.
    using PoolKey = std::tuple<net::execution_context*, std::string, std::uint16_t>;
    std::map<PoolKey, std::vector<net::ip::tcp::socket>> idle_; // guarded by mutex_
};

using SharedHttpClient = std::shared_ptr<HttpClient>;

// The robot's port: 80, or ROBOT_PORT_LOCALHOST (default 8080) for exactly 127.0.0.1.
std::uint16_t robot_port(const IpAddress& ip);
// The address as a URL host: IPv6 in brackets.
std::string robot_host(const IpAddress& ip);

// The error reply (message, " : ", cause) and the same text raised to every client.
HttpReply build_error_response(const EventSender& events, http::status status,
                               std::string_view message, std::optional<std::string> cause,
                               std::string_view kind);

net::awaitable<HttpReply> http_handler(ForwardRequest request, IpAddress robot,
                                       HttpClient& client, const EventSender& events);

// Preflight, gate, forwarding; CORS on every reply.
net::awaitable<HttpReply> forward_route_handler(ForwardRequest request,
                                                SharedProxyState state, SharedHttpClient client,
                                                EventSender events);

} // namespace quibel
