// The robot client: connections to the robot, their pool, and requests with their redirects.
#include "forward/robot_client.hpp"

#include "platform/platform.hpp"
#include "util/env.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <optional>

// GCC 12 takes the coroutine frames' recycled allocation, once inlined, for a mismatched new
// and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quibel {

namespace beast = boost::beast;
namespace urls = boost::urls;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t head_read_size = 4 * 1024;
constexpr std::size_t response_read_size = 64 * 1024;

// Requests and messages go out at once, not after the robot's delayed ACK.
void set_no_delay(Socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// The target a redirect leads to when following it keeps the request on the robot's own
// address and port: a relative location, or an http URL naming that IP literal and port.
// Every other location is left to the client.
std::optional<std::string> same_robot_target(const net::ip::address& robot, std::uint16_t port,
                                             std::string_view target,
                                             std::string_view location) {
    auto ref = urls::parse_uri_reference(location);
    // A url_view points into its text, so the text outlives it.
    const std::string base_text =
        "http://" + robot_host(robot) + ":" + std::to_string(port) + std::string{target};
    auto base = urls::parse_uri(base_text);
    if (!ref || !base) return std::nullopt;
    urls::url next;
    if (!urls::resolve(*base, *ref, next)) return std::nullopt;
    if (next.scheme_id() != urls::scheme::http || next.has_userinfo()) return std::nullopt;
    net::ip::address host;
    if (next.host_type() == urls::host_type::ipv4)
        host = net::ip::address_v4{next.host_ipv4_address().to_bytes()};
    else if (next.host_type() == urls::host_type::ipv6)
        host = net::ip::address_v6{next.host_ipv6_address().to_bytes()};
    else
        return std::nullopt;
    std::uint16_t next_port = next.port().empty() ? 80 : next.port_number();
    if (host != robot || next_port != port) return std::nullopt;
    std::string out = next.encoded_path().empty() ? "/" : "";
    out += next.encoded_target();
    return out;
}

boost::system::result<Socket> failed(boost::system::error_code ec) {
    return {boost::system::in_place_error, ec};
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods a client may send again without changing the outcome: the safe ones, PUT and DELETE.
bool is_idempotent(http::verb method) {
    switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
        return true;
    default:
        return false;
    }
}

// An idle connection is fit for a new request only while the robot has sent nothing more on it
// and not closed it.
bool is_quiet(Socket& stream) {
    return platform::socket_is_quiet(stream.native_handle());
}

} // namespace

std::uint16_t robot_port(const IpAddress& ip) {
    if (ip.is_v4() && ip.to_v4() == net::ip::make_address_v4("127.0.0.1"))
        return u16_from_env("ROBOT_PORT_LOCALHOST", 8080);
    return 80;
}

std::string robot_host(const IpAddress& ip) {
    if (!ip.is_v6()) return ip.to_string();
    // Appended, not concatenated: GCC 12 at -O3 warns falsely about operator+ here.
    std::string host{"["};
    host.append(ip.to_string()).append("]");
    return host;
}

bool HttpClient::is_own(const net::ip::address& addr, std::uint16_t port) const {
    if (!own_ || port != own_->port()) return false;
    auto plain = addr;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        plain = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    return plain == own_->address();
}

net::awaitable<boost::system::result<Socket>>
HttpClient::connect(IpAddress robot, std::uint16_t port, net::any_io_executor executor) {
    Socket stream{loop_executor(executor)};
    // A connection to our own listener would come back in as a new request, without end.
    if (is_own(robot, port)) co_return failed(net::error::connection_refused);
    auto [cec] = co_await stream.async_connect(tcp::endpoint{robot, port}, as_result);
    if (cec) co_return failed(cec);
    set_no_delay(stream);
    co_return std::move(stream);
}

std::optional<Socket> HttpClient::take_idle(net::execution_context& loop,
                                            const IpAddress& robot, std::uint16_t port) {
    for (;;) {
        std::optional<Socket> idle;
        {
            std::lock_guard lock{mutex_};
            auto it = idle_.find({&loop, robot, port});
            if (it == idle_.end() || it->second.empty()) return std::nullopt;
            idle.emplace(std::move(it->second.back()));
            it->second.pop_back();
        }
        // Stray bytes or a close since its last answer: it is dropped here.
        if (is_quiet(*idle)) return idle;
    }
}

void HttpClient::give_back(const IpAddress& robot, std::uint16_t port, Socket stream) {
    auto* loop = &net::query(stream.get_executor(), net::execution::context);
    std::lock_guard lock{mutex_};
    auto& list = idle_[{loop, robot, port}];
    if (list.size() < max_idle_per_host) list.push_back(std::move(stream));
}

namespace {

// The body goes out whole, so its length is what frames it.
void frame_request(http::request<http::string_body>& req, bool had_length) {
    req.erase(http::field::transfer_encoding);
    req.erase(http::field::trailer);
    if (had_length || !req.body().empty())
        req.content_length(req.body().size());
    else
        req.erase(http::field::content_length);
}

void set_host(http::request<http::string_body>& req, const IpAddress& robot, std::uint16_t port) {
    // Browsers always send a Host, so the address is turned into text only when one is missing.
    if (req.find(http::field::host) != req.end()) return;
    auto host = robot_host(robot);
    req.set(http::field::host, port == 80 ? host : host + ":" + std::to_string(port));
}

} // namespace

void RobotExchange::send(HttpClient& client, http::request<http::string_body> req,
                         IpAddress robot, std::uint16_t port, std::shared_ptr<void> owner) {
    client_ = &client;
    owner_ = std::move(owner);
    robot_ = robot;
    port_ = port;
    req_ = std::move(req);
    if (client.is_own(robot, port))
        return fail(HttpClient::Stage::execute, "the robot address and port are this proxy's own");

    // Redirects adjust the request in place.
    req_.version(11);
    bool had_length = req_.find(http::field::content_length) != req_.end() ||
                      req_.find(http::field::transfer_encoding) != req_.end();
    frame_request(req_, had_length);
    set_host(req_, robot, port);
    redirects_ = 0;
    attempt_ = 0;
    start_attempt();
}

void RobotExchange::start_attempt() {
    auto& loop = net::query(executor_, net::execution::context);
    if (auto idle = client_->take_idle(loop, robot_, port_)) {
        stream_.emplace(std::move(*idle));
        reused_ = true;
        return write();
    }
    reused_ = false;
    // A connection to our own listener would come back in as a new request, without end.
    if (client_->is_own(robot_, port_))
        return fail(HttpClient::Stage::execute,
                    net::error::make_error_code(net::error::connection_refused).message());
    stream_.emplace(loop_executor(executor_));
    stream_->async_connect(tcp::endpoint{robot_, port_},
                           [this, keep = owner_](boost::system::error_code ec) { on_connect(ec); });
}

void RobotExchange::on_connect(boost::system::error_code ec) {
    if (ec) return fail(HttpClient::Stage::execute, ec.message());
    set_no_delay(*stream_);
    write();
}

void RobotExchange::write() {
    // A pooled connection the robot has closed meanwhile fails before any answer: an
    // idempotent request is tried once more on a fresh one. Any other might have been acted
    // on already, so it is never sent twice.
    may_retry_ = reused_ && attempt_ == 0 && is_idempotent(req_.method());
    auto written = [this, keep = owner_](boost::system::error_code ec, std::size_t) {
        on_write(ec);
    };
    if (auto flat = flat_message(req_, head_)) return net::async_write(*stream_, *flat, written);
    serializer_.emplace(req_);
    http::async_write(*stream_, *serializer_, written);
}

void RobotExchange::on_write(boost::system::error_code ec) {
    serializer_.reset();
    if (ec) {
        if (retry()) return;
        return fail(HttpClient::Stage::execute, ec.message());
    }
    // Beast reads as much as the free room holds, 512 bytes at the least: with this room a
    // small answer's head and body come in one read.
    buffer_.reserve(head_read_size);
    read_head();
}

void RobotExchange::read_head() {
    parser_.emplace();
    parser_->header_limit(max_header_size);
    parser_->body_limit(max_body_size);
    if (req_.method() == http::verb::head) parser_->skip(true);
    http::async_read_header(
        *stream_, buffer_, *parser_,
        [this, keep = owner_](boost::system::error_code ec, std::size_t n) { on_head(ec, n); });
}

void RobotExchange::on_head(boost::system::error_code ec, std::size_t n) {
    if (ec) {
        bool nothing_came = buffer_.size() == 0 && n == 0;
        if (nothing_came && retry()) return;
        // An announced body beyond what we hold is a body we cannot read.
        if (ec == http::error::body_limit) return fail(HttpClient::Stage::body, ec.message());
        return fail(HttpClient::Stage::execute, ec.message());
    }
    unsigned status = parser_->get().result_int();
    // A plain request cannot be switched to another protocol.
    if (status == 101)
        return fail(HttpClient::Stage::execute, "switching protocols on a plain request");
    // Interim answers (100 Continue and the like) precede the real one.
    if (status >= 100 && status < 200) {
        http::async_read(*stream_, buffer_, *parser_,
                         [this, keep = owner_](boost::system::error_code ec, std::size_t) {
                             if (ec) return fail(HttpClient::Stage::execute, ec.message());
                             read_head();
                         });
        return;
    }
    head_fields_ = head_fields_if_chunked(*parser_);
    // Most small answers end with their head: nothing more to read.
    if (parser_->is_done()) return on_body({});
    // Large rooms only for large bodies: a 64 KiB block per small answer costs more in malloc
    // trimming than it saves.
    auto length = parser_->content_length();
    if (!length || *length > head_read_size) buffer_.reserve(response_read_size);
    http::async_read(
        *stream_, buffer_, *parser_,
        [this, keep = owner_](boost::system::error_code ec, std::size_t) { on_body(ec); });
}

void RobotExchange::on_body(boost::system::error_code ec) {
    if (ec) return fail(HttpClient::Stage::body, ec.message());
    // Back to the pool only when the answer ended where its framing said and nothing followed
    // it; after HEAD the robot may still send the body it described.
    bool reusable = parser_->keep_alive() && req_.keep_alive() && buffer_.size() == 0 &&
                    req_.method() != http::verb::head;
    HttpReply reply = to_string_body(parser_->release());
    parser_.reset();
    if (head_fields_) static_cast<http::fields&>(reply) = std::move(*head_fields_);
    head_fields_.reset();
    if (reusable) client_->give_back(robot_, port_, std::move(*stream_));
    stream_.reset();
    buffer_.clear();
    if (buffer_.capacity() > head_read_size) buffer_.shrink_to_fit();

    unsigned status = reply.result_int();
    auto location = reply.find(http::field::location);
    if (!is_redirect(status) || location == reply.end()) return complete(std::move(reply));
    // Any redirect that leaves the robot goes back as sent: the browser applies its own rules
    // to it.
    auto next = same_robot_target(robot_, port_, req_.target(), location->value());
    if (!next) return complete(std::move(reply));
    if (redirects_ == HttpClient::max_redirects)
        return fail(HttpClient::Stage::execute, "too many redirects");
    ++redirects_;
    if (status == 303 || ((status == 301 || status == 302) && req_.method() == http::verb::post)) {
        if (req_.method() != http::verb::head) req_.method(http::verb::get);
        req_.body().clear();
        req_.erase(http::field::content_length);
        req_.erase(http::field::content_type);
        req_.erase(http::field::transfer_encoding);
        req_.erase(http::field::content_encoding);
        frame_request(req_, false);
    }
    req_.target(*next);
    attempt_ = 0;
    start_attempt();
}

bool RobotExchange::retry() {
    if (!may_retry_) return false;
    stream_.reset();
    parser_.reset();
    head_fields_.reset();
    buffer_.clear();
    ++attempt_;
    start_attempt();
    return true;
}

void RobotExchange::fail(HttpClient::Stage stage, std::string description) {
    complete(HttpClient::Failure{stage, std::move(description)});
}

void RobotExchange::complete(HttpClient::Result result) {
    stream_.reset();
    serializer_.reset();
    parser_.reset();
    head_fields_.reset();
    buffer_.clear();
    if (buffer_.capacity() > head_read_size) buffer_.shrink_to_fit();
    req_ = {};
    // The owner lives until its completion has run.
    auto keep = std::move(owner_);
    done_(std::move(result));
}

} // namespace quibel
