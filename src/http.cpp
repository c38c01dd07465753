#include "http.hpp"

#include "env_override.hpp"
#include "lib.hpp"
#include "proxy_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <optional>

namespace quibel {

namespace beast = boost::beast;
namespace urls = boost::urls;
using tcp = net::ip::tcp;

namespace {

constexpr auto as_result = net::as_tuple(net::use_awaitable);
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

// A URL host (IPv6 in brackets) as an address; nothing for a name, which is never resolved.
std::optional<net::ip::address> host_address(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto addr = net::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return addr;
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

// The reply's framing headers describe the body it carries, whatever the robot said.
void fix_reply_framing(HttpReply& reply, http::verb method) {
    unsigned status = reply.result_int();
    reply.erase(http::field::transfer_encoding);
    reply.erase(http::field::trailer);
    if (status < 200 || status == 204) {
        reply.erase(http::field::content_length);
        reply.body().clear();
        return;
    }
    // HEAD and 304 keep the robot's Content-Length for the body they describe.
    if (method == http::verb::head || status == 304) return;
    reply.content_length(reply.body().size());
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
HttpClient::connect(std::string host, std::uint16_t port, net::any_io_executor executor) {
    tcp::socket stream{executor ? executor : executor_};
    auto addr = host_address(host);
    if (!addr) co_return failed(net::error::host_not_found);
    // A connection to our own listener would come back in as a new request, without end.
    if (is_own(*addr, port)) co_return failed(net::error::connection_refused);
    auto [cec] = co_await stream.async_connect(tcp::endpoint{*addr, port}, as_result);
    if (cec) co_return failed(cec);
    set_no_delay(stream);
    co_return std::move(stream);
}

net::awaitable<boost::system::result<HttpClient::Leased>> HttpClient::lease(const std::string& host,
                                                                           std::uint16_t port) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
        std::optional<tcp::socket> idle;
        {
            std::lock_guard lock{mutex_};
            auto it = idle_.find({&net::query(ex, net::execution::context), host, port});
            if (it == idle_.end() || it->second.empty()) break;
            idle.emplace(std::move(it->second.back()));
            it->second.pop_back();
        }
        // Stray bytes or a close since its last answer: it is dropped here.
        if (is_quiet(*idle)) co_return Leased{std::move(*idle), true};
    }
    auto stream = co_await connect(host, port, ex);
    if (!stream) co_return boost::system::result<Leased>{boost::system::in_place_error, stream.error()};
    co_return Leased{std::move(*stream), false};
}

void HttpClient::give_back(const std::string& host, std::uint16_t port, tcp::socket stream) {
    auto* loop = &net::query(stream.get_executor(), net::execution::context);
    std::lock_guard lock{mutex_};
    auto& list = idle_[{loop, host, port}];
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
                                                        const std::string& host,
                                                        std::uint16_t port) {
    // A pooled connection the robot has closed meanwhile fails before any answer: an
    // idempotent request is tried once more on a fresh one. Any other might have been acted
    // on already, so it is never sent twice.
    for (int attempt = 0;; ++attempt) {
        auto leased = co_await lease(host, port);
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
            if (reusable) give_back(host, port, std::move(stream));
            co_return std::move(reply);
        }
    }
}

net::awaitable<HttpClient::Result> HttpClient::send(Request request) {
    auto robot = host_address(request.host);
    if (!robot) co_return Failure{Stage::build, "the robot host is not an IP address"};
    if (is_own(*robot, request.port))
        co_return Failure{Stage::execute, "the robot address and port are this proxy's own"};

    // Built once, moving the headers and body in; redirects adjust it in place.
    http::request<http::string_body> req;
    static_cast<http::fields&>(req) = std::move(request.headers);
    req.method_string(request.method_text);
    req.target(request.target);
    req.version(11);
    bool had_length = req.find(http::field::content_length) != req.end() ||
                      req.find(http::field::transfer_encoding) != req.end();
    req.body() = std::move(request.body);
    frame_request(req, had_length);
    set_host(req, request.host, request.port);

    for (int redirects = 0;; ++redirects) {
        auto result = co_await send_once(req, request.host, request.port);
        if (!result) co_return result;
        unsigned status = result->result_int();
        auto location = result->find(http::field::location);
        if (!is_redirect(status) || location == result->end()) co_return result;
        // Any redirect that leaves the robot goes back as sent: the browser applies its own
        // rules to it.
        auto next = same_robot_target(*robot, request.port, req.target(), location->value());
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

HttpReply build_error_response(const EventSender& events, http::status status,
                               std::string_view message, std::optional<std::string> cause,
                               std::string_view kind) {
    std::string text = std::string{message} + " : " +
                       (cause ? *cause : std::string{message::no_error_captured});
    broadcast_event_to_ws(events, Event::error(kind, text));
    HttpReply reply{status, 11};
    reply.body() = std::move(text);
    reply.prepare_payload();
    return reply;
}

net::awaitable<HttpReply> http_handler(ForwardRequest request, IpAddress robot,
                                       HttpClient& client, const EventSender& events) {
    HttpClient::Request out;
    out.method_text = std::move(request.method_text);
    out.host = robot_host(robot);
    out.port = robot_port(robot);
    out.target = request.path;
    if (!request.query.empty()) out.target += "?" + encode_query(request.query);
    out.headers = std::move(request.headers);
    out.body = std::move(request.body);

    for (char c : out.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            co_return build_error_response(events, http::status::internal_server_error,
                                           message::internal, "invalid request target",
                                           kind::http_request_build);

    auto result = co_await client.send(std::move(out));
    if (!result) {
        const auto& failure = result.error();
        bool body = failure.stage == HttpClient::Stage::body;
        co_return build_error_response(
            events, http::status::service_unavailable,
            body ? message::connection_error : message::robot_unreachable, failure.description,
            body ? kind::http_body_read : kind::http_request_execute);
    }
    HttpReply reply = std::move(*result);
    fix_reply_framing(reply, request.method);
    co_return reply;
}

net::awaitable<HttpReply> forward_route_handler(ForwardRequest request,
                                                SharedProxyState state, SharedHttpClient client,
                                                EventSender events) {
    if (request.method == http::verb::options) co_return build_preflight_response(request.headers);
    // The CORS answer depends on two request headers only; the rest moves on to the robot.
    http::fields cors_source;
    for (auto name : {http::field::origin, http::field::access_control_request_headers})
        if (auto it = request.headers.find(name); it != request.headers.end())
            cors_source.set(name, it->value());
    auto target = target_from_proxy_state(state);
    HttpReply reply;
    if (!target) {
        bool off = target.error() == GateRefusal::proxy_not_running;
        reply = build_error_response(
            events, http::status::not_found, off ? message::proxy_not_running : message::no_ip,
            std::nullopt, off ? kind::proxy_not_running_http : kind::no_ip_http);
    } else {
        reply = co_await http_handler(std::move(request), *target, *client, events);
    }
    apply_cors_headers(reply.base(), cors_source);
    co_return reply;
}

} // namespace quibel
