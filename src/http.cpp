#include "http.hpp"

#include "env_override.hpp"
#include "lib.hpp"
#include "proxy_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace quibel {

namespace beast = boost::beast;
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

struct Url {
    std::string host; // as written in a URL: IPv6 in brackets
    std::uint16_t port = 80;
    std::string target;
};

// Resolves a redirect's Location against the URL it answered.
std::optional<Url> resolve_location(const Url& base, std::string_view location,
                                    std::string& why) {
    Url url = base;
    if (location.starts_with("http://") || location.starts_with("//")) {
        location.remove_prefix(location.starts_with("//") ? 2 : 7);
        auto slash = location.find_first_of("/?#");
        std::string_view authority = location.substr(0, slash);
        location = slash == std::string_view::npos ? std::string_view{"/"} : location.substr(slash);
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        std::size_t colon = authority.rfind(':');
        if (authority.starts_with("[") && authority.find(']') > colon) colon = std::string_view::npos;
        url.host = std::string{authority.substr(0, colon)};
        url.port = 80;
        if (colon != std::string_view::npos) {
            auto port = parse_u16(authority.substr(colon + 1));
            if (!port) {
                why = "invalid port in redirect location";
                return std::nullopt;
            }
            url.port = *port;
        }
        if (url.host.empty()) {
            why = "empty host in redirect location";
            return std::nullopt;
        }
        url.target = std::string{location.starts_with("/") ? location : "/"};
    } else if (auto scheme = location.find(':');
               scheme != std::string_view::npos && location.find('/') > scheme) {
        why = "unsupported redirect location scheme";
        return std::nullopt;
    } else if (location.starts_with("/")) {
        url.target = std::string{location};
    } else {
        std::string_view dir = base.target;
        dir = dir.substr(0, dir.find('?'));
        dir = dir.substr(0, dir.rfind('/') + 1);
        url.target = std::string{dir} + std::string{location};
    }
    if (auto hash = url.target.find('#'); hash != std::string::npos) url.target.resize(hash);
    for (char c : url.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            why = "invalid redirect location";
            return std::nullopt;
        }
    return url;
}

boost::system::result<tcp::socket> failed(boost::system::error_code ec) {
    return {boost::system::in_place_error, ec};
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string strip_brackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// The reply's framing headers describe the body it carries, whatever the robot said.
void fix_reply_framing(HttpReply& reply, http::verb method) {
    unsigned status = reply.result_int();
    reply.erase(http::field::transfer_encoding);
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
    return ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
}

net::awaitable<boost::system::result<tcp::socket>>
HttpClient::connect(std::string host, std::uint16_t port, net::any_io_executor executor) {
    tcp::socket stream{executor ? executor : executor_};
    std::string bare = strip_brackets(host);
    boost::system::error_code ec;
    auto addr = net::ip::make_address(bare, ec);
    if (!ec) {
        auto [cec] = co_await stream.async_connect(tcp::endpoint{addr, port}, as_result);
        if (cec) co_return failed(cec);
        set_no_delay(stream);
        co_return std::move(stream);
    }
    tcp::resolver resolver{executor_};
    auto [rec, endpoints] =
        co_await resolver.async_resolve(bare, std::to_string(port), as_result);
    if (rec) co_return failed(rec);
    auto [cec, ep] = co_await net::async_connect(stream, endpoints, as_result);
    if (cec) co_return failed(cec);
    set_no_delay(stream);
    co_return std::move(stream);
}

net::awaitable<boost::system::result<HttpClient::Leased>> HttpClient::lease(const std::string& host,
                                                                           std::uint16_t port) {
    auto ex = co_await net::this_coro::executor;
    {
        std::lock_guard lock{mutex_};
        auto it = idle_.find({&net::query(ex, net::execution::context), host, port});
        if (it != idle_.end() && !it->second.empty()) {
            Leased leased{std::move(it->second.back()), true};
            it->second.pop_back();
            co_return std::move(leased);
        }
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
    // A pooled connection the robot has closed meanwhile fails before any answer: try a
    // fresh one once.
    for (int attempt = 0;; ++attempt) {
        auto leased = co_await lease(host, port);
        if (!leased) co_return Failure{Stage::execute, leased.error().message()};
        auto& stream = leased->stream;
        bool reused = leased->reused;

        auto [wec, wn] = co_await http::async_write(stream, req, as_result);
        if (wec) {
            if (reused && attempt == 0) continue;
            co_return Failure{Stage::execute, wec.message()};
        }

        // Reads are as large as the free room: 512 bytes by default, 2,048 reads per MiB.
        beast::flat_buffer buffer;
        buffer.reserve(head_read_size);
        std::optional<http::response_parser<http::string_body>> parser;
        for (;;) {
            parser.emplace();
            parser->header_limit(max_header_size);
            parser->body_limit(max_body_size);
            if (req.method() == http::verb::head) parser->skip(true);
            auto [rec, rn] = co_await http::async_read_header(stream, buffer, *parser, as_result);
            if (rec) {
                bool nothing_came = buffer.size() == 0 && rn == 0;
                if (reused && attempt == 0 && nothing_came) break;
                // An announced body beyond what we hold is a body we cannot read.
                if (rec == http::error::body_limit) co_return Failure{Stage::body, rec.message()};
                co_return Failure{Stage::execute, rec.message()};
            }
            unsigned status = parser->get().result_int();
            // Interim answers (100 Continue and the like) precede the real one.
            if (status >= 100 && status < 200 && status != 101) {
                auto [bec, bn] = co_await http::async_read(stream, buffer, *parser, as_result);
                if (bec) co_return Failure{Stage::execute, bec.message()};
                continue;
            }
            // Large rooms only for large bodies: a 64 KiB block per small answer costs more
            // in malloc trimming than it saves.
            auto length = parser->content_length();
            if (!parser->is_done() && (!length || *length > head_read_size))
                buffer.reserve(response_read_size);
            auto [bec, bn] = co_await http::async_read(stream, buffer, *parser, as_result);
            if (bec) co_return Failure{Stage::body, bec.message()};
            HttpReply reply = parser->release();
            if (reply.keep_alive() && req.keep_alive() && buffer.size() == 0 && status != 101)
                give_back(host, port, std::move(stream));
            co_return std::move(reply);
        }
    }
}

net::awaitable<HttpClient::Result> HttpClient::send(Request request) {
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

    Url url{std::move(request.host), request.port, std::move(request.target)};
    for (int redirects = 0;; ++redirects) {
        auto result = co_await send_once(req, url.host, url.port);
        if (!result) co_return result;
        unsigned status = result->result_int();
        auto location = result->find(http::field::location);
        if (!is_redirect(status) || location == result->end()) co_return result;
        if (redirects == max_redirects)
            co_return Failure{Stage::execute, "too many redirects"};
        std::string why;
        auto next = resolve_location(url, location->value(), why);
        if (!next) co_return Failure{Stage::execute, why};
        // Credentials never follow a redirect to another host.
        if (next->host != url.host || next->port != url.port) {
            req.erase(http::field::authorization);
            req.erase(http::field::cookie);
            req.erase(http::field::proxy_authorization);
            req.erase(http::field::host);
        }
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
        url = std::move(*next);
        req.target(url.target);
        set_host(req, url.host, url.port);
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
