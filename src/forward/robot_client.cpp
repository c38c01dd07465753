// The robot client: connections to the robot, their pool, and requests with their redirects.
#include "forward/robot_client.hpp"

#include "util/env.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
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
void set_no_delay(tcp::socket& socket) {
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

boost::system::result<tcp::socket> failed(boost::system::error_code ec) {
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
bool is_quiet(tcp::socket& stream) {
    boost::system::error_code ec;
    stream.non_blocking(true, ec);
    if (ec) return false;
    char byte;
    stream.receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
    bool quiet = ec == net::error::would_block;
    stream.non_blocking(false, ec);
    return quiet && !ec;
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

net::awaitable<boost::system::result<tcp::socket>>
HttpClient::connect(IpAddress robot, std::uint16_t port, net::any_io_executor executor) {
    tcp::socket stream{executor};
    // A connection to our own listener would come back in as a new request, without end.
    if (is_own(robot, port)) co_return failed(net::error::connection_refused);
    auto [cec] = co_await stream.async_connect(tcp::endpoint{robot, port}, as_result);
    if (cec) co_return failed(cec);
    set_no_delay(stream);
    co_return std::move(stream);
}

net::awaitable<boost::system::result<HttpClient::Leased>> HttpClient::lease(const IpAddress& robot,
                                                                           std::uint16_t port) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
        std::optional<tcp::socket> idle;
        {
            std::lock_guard lock{mutex_};
            auto it = idle_.find({&net::query(ex, net::execution::context), robot, port});
            if (it == idle_.end() || it->second.empty()) break;
            idle.emplace(std::move(it->second.back()));
            it->second.pop_back();
        }
        // Stray bytes or a close since its last answer: it is dropped here.
        if (is_quiet(*idle)) co_return Leased{std::move(*idle), true};
    }
    auto stream = co_await connect(robot, port, ex);
    if (!stream) co_return boost::system::result<Leased>{boost::system::in_place_error, stream.error()};
    co_return Leased{std::move(*stream), false};
}

void HttpClient::give_back(const IpAddress& robot, std::uint16_t port, tcp::socket stream) {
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

void set_host(http::request<http::string_body>& req, const std::string& host, std::uint16_t port) {
    if (req.find(http::field::host) == req.end())
        req.set(http::field::host, port == 80 ? host : host + ":" + std::to_string(port));
}

} // namespace

net::awaitable<HttpClient::Result> HttpClient::send_once(http::request<http::string_body>& req,
                                                        const IpAddress& robot,
                                                        std::uint16_t port) {
    // A pooled connection the robot has closed meanwhile fails before any answer: an
    // idempotent request is tried once more on a fresh one. Any other might have been acted
    // on already, so it is never sent twice.
    for (int attempt = 0;; ++attempt) {
        auto leased = co_await lease(robot, port);
        if (!leased) co_return Failure{Stage::execute, leased.error().message()};
        auto& stream = leased->stream;
        bool may_retry = leased->reused && attempt == 0 && is_idempotent(req.method());

        auto [wec, wn] = co_await http::async_write(stream, req, as_result);
        if (wec) {
            if (may_retry) continue;
            co_return Failure{Stage::execute, wec.message()};
        }

        // Reads are as large as the free room: 512 bytes by default, 2,048 reads per MiB.
        beast::flat_buffer buffer;
        buffer.reserve(head_read_size);
        std::optional<http::response_parser<ReceivedBody>> parser;
        for (;;) {
            parser.emplace();
            parser->header_limit(max_header_size);
            parser->body_limit(max_body_size);
            if (req.method() == http::verb::head) parser->skip(true);
            auto [rec, rn] = co_await http::async_read_header(stream, buffer, *parser, as_result);
            if (rec) {
                bool nothing_came = buffer.size() == 0 && rn == 0;
                if (may_retry && nothing_came) break;
                // An announced body beyond what we hold is a body we cannot read.
                if (rec == http::error::body_limit) co_return Failure{Stage::body, rec.message()};
                co_return Failure{Stage::execute, rec.message()};
            }
            unsigned status = parser->get().result_int();
            // A plain request cannot be switched to another protocol.
            if (status == 101)
                co_return Failure{Stage::execute, "switching protocols on a plain request"};
            // Interim answers (100 Continue and the like) precede the real one.
            if (status >= 100 && status < 200) {
                auto [bec, bn] = co_await http::async_read(stream, buffer, *parser, as_result);
                if (bec) co_return Failure{Stage::execute, bec.message()};
                continue;
            }
            auto head_fields = head_fields_if_chunked(*parser);
            // Large rooms only for large bodies: a 64 KiB block per small answer costs more
            // in malloc trimming than it saves.
            auto length = parser->content_length();
            if (!parser->is_done() && (!length || *length > head_read_size))
                buffer.reserve(response_read_size);
            auto [bec, bn] = co_await http::async_read(stream, buffer, *parser, as_result);
            if (bec) co_return Failure{Stage::body, bec.message()};
            // Back to the pool only when the answer ended where its framing said and nothing
            // followed it; after HEAD the robot may still send the body it described.
            bool reusable = parser->keep_alive() && req.keep_alive() && buffer.size() == 0 &&
                            req.method() != http::verb::head;
            HttpReply reply = to_string_body(parser->release());
            if (head_fields) static_cast<http::fields&>(reply) = std::move(*head_fields);
            if (reusable) give_back(robot, port, std::move(stream));
            co_return std::move(reply);
        }
    }
}

net::awaitable<HttpClient::Result> HttpClient::send(http::request<http::string_body> req,
                                                    IpAddress robot, std::uint16_t port) {
    if (is_own(robot, port))
        co_return Failure{Stage::execute, "the robot address and port are this proxy's own"};

    // Redirects adjust the request in place.
    req.version(11);
    bool had_length = req.find(http::field::content_length) != req.end() ||
                      req.find(http::field::transfer_encoding) != req.end();
    frame_request(req, had_length);
    set_host(req, robot_host(robot), port);

    for (int redirects = 0;; ++redirects) {
        auto result = co_await send_once(req, robot, port);
        if (!result) co_return result;
        unsigned status = result->result_int();
        auto location = result->find(http::field::location);
        if (!is_redirect(status) || location == result->end()) co_return result;
        // Any redirect that leaves the robot goes back as sent: the browser applies its own
        // rules to it.
        auto next = same_robot_target(robot, port, req.target(), location->value());
        if (!next) co_return result;
        if (redirects == max_redirects)
            co_return Failure{Stage::execute, "too many redirects"};
        if (status == 303 ||
            ((status == 301 || status == 302) && req.method() == http::verb::post)) {
            if (req.method() != http::verb::head) req.method(http::verb::get);
            req.body().clear();
            req.erase(http::field::content_length);
            req.erase(http::field::content_type);
            req.erase(http::field::transfer_encoding);
            req.erase(http::field::content_encoding);
            frame_request(req, false);
        }
        req.target(*next);
    }
}

} // namespace quibel
