// Who may use the local server: Host names, page origins and robot networks.
#include "app/lockdown.hpp"

#include "util/ip_address.hpp"
#include "util/text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace quibel {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

namespace {

std::string lower(std::string_view s) {
    // The lowering is done byte by byte. Each char is cast to unsigned char first, so bytes above
    // 0x7F never reach tolower as negative values. Only ASCII letters change.
    std::string out{s};
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An IPv6 address as a URL host. Appending, not operator+, keeps GCC 12's -O3 overflow
// warning quiet.
std::string in_brackets(const std::string& address) {
    // For example, "::1" becomes "[::1]". This is the form builtin_hosts uses.
    std::string out;
    out.reserve(address.size() + 2);
    out.append("[").append(address).append("]");
    return out;
}

bool all_digits(std::string_view s) {
    // An empty string is rejected. Leading zeros pass: "0080" is all digits.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Letters, digits and inner hyphens in dot-separated labels; no empty label, no trailing dot.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    while (true) {
        auto dot = name.find('.');
        auto label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

// An address as the network code compares it: an IPv4-mapped IPv6 address reaches the
// IPv4 host it maps, so it is that host.
IpAddress unmapped(const IpAddress& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, ip.to_v6());
    return ip;
}

// Headers a page cannot set: the browser writes them itself.
bool browser_sets(std::string_view name) {
    // Every entry is lower case. The caller lowers the header name before this lookup.
    static constexpr std::string_view names[] = {"accept-charset",
                                                 "accept-encoding",
                                                 "access-control-request-headers",
                                                 "access-control-request-method",
                                                 "connection",
                                                 "content-length",
                                                 "cookie",
                                                 "cookie2",
                                                 "date",
                                                 "dnt",
                                                 "expect",
                                                 "host",
                                                 "keep-alive",
                                                 "origin",
                                                 "referer",
                                                 "set-cookie",
                                                 "te",
                                                 "trailer",
                                                 "transfer-encoding",
                                                 "upgrade",
                                                 "via",
                                                 "user-agent"};
    // Every name that begins with these prefixes counts as set by the browser, whatever follows.
    if (name.starts_with("sec-") || name.starts_with("proxy-")) return true;
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool unsafe_byte(unsigned char c) {
    // Tab is allowed. Other control bytes, DEL and these delimiters are not. Bytes at or above
    // 0x80 are not rejected here.
    return (c < 0x20 && c != '\t') || c == 0x7F ||
           std::string_view{"\"():<>?@[\\]{}"}.find(static_cast<char>(c)) != std::string_view::npos;
}

// A header a page may set without a preflight, with a value that keeps it so.
bool safelisted(std::string_view name, std::string_view value) {
    // A value longer than 128 bytes is never safelisted, whatever the header.
    if (value.size() > 128) return false;
    if (name == "accept")
        return std::none_of(value.begin(), value.end(),
                            [](char c) { return unsafe_byte(static_cast<unsigned char>(c)); });
    if (name == "accept-language" || name == "content-language")
        return std::all_of(value.begin(), value.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) ||
                   std::string_view{" *,-.;="}.find(c) != std::string_view::npos;
        });
    if (name == "content-type") {
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return unsafe_byte(static_cast<unsigned char>(c)); }))
            return false;
        // The essence is the text before the first ';', lowered and trimmed of spaces and tabs.
        // For example, " Text/Plain ; charset=x" gives "text/plain".
        std::string essence = lower(value.substr(0, value.find(';')));
        essence.erase(0, essence.find_first_not_of(" \t"));
        // When the essence is all blanks, npos + 1 wraps to 0. The string then ends up empty and
        // matches no type.
        essence.erase(essence.find_last_not_of(" \t") + 1);
        return essence == "application/x-www-form-urlencoded" || essence == "multipart/form-data" ||
               essence == "text/plain";
    }
    // No other header name is safelisted.
    return false;
}

} // namespace

Lockdown::Lockdown(std::vector<std::string> extra_hosts,
                   std::optional<std::vector<std::string>> origins,
                   std::optional<std::vector<IpNetwork>> robot_networks)
    : extra_hosts_(std::move(extra_hosts)), origins_(std::move(origins)),
      networks_(std::move(robot_networks)) {}

bool Lockdown::host_allowed(std::string_view host, std::uint16_t port) const {
    // The port must equal the server port's decimal text exactly. "localhost:080" and "localhost:"
    // are therefore refused, while "localhost" with no port passes. The host is compared in its
    // encoded, lowered form, so a percent-escaped name never matches.
    auto authority = boost::urls::parse_authority(host);
    if (!authority || authority->has_userinfo()) return false;
    if (authority->has_port() && authority->port() != std::to_string(port)) return false;
    std::string name = lower(authority->encoded_host());
    auto is = [&](std::string_view accepted) { return name == accepted; };
    return std::any_of(std::begin(builtin_hosts), std::end(builtin_hosts), is) ||
           std::any_of(extra_hosts_.begin(), extra_hosts_.end(), is);
}

bool Lockdown::origin_admitted(std::string_view origin) const {
    // Browsers write an origin in one form only, the form the list is kept in.
    return !origins_ || std::find(origins_->begin(), origins_->end(), origin) != origins_->end();
}

bool Lockdown::robot_allowed(const IpAddress& ip) const {
    if (!networks_) return true;
    IpAddress target = unmapped(ip);
    return std::any_of(networks_->begin(), networks_->end(), [&](const IpNetwork& network) {
        if (auto* v4 = std::get_if<ip::network_v4>(&network))
            return target.is_v4() &&
                   ip::network_v4(target.to_v4(), v4->prefix_length()).canonical() == *v4;
        auto& v6 = std::get<ip::network_v6>(network);
        return target.is_v6() &&
               ip::network_v6(target.to_v6(), v6.prefix_length()).canonical() == v6;
    });
}

std::optional<http::status> Lockdown::refusal(const http::request_header<>& req,
                                              bool opens_websocket, std::uint16_t port) const {
    // Without a Host header (HTTP/1.0) there is no name to check. Two are one too many.
    auto [first, last] = req.equal_range(http::field::host);
    // Two or more Host headers, or one that names another host or port, get 421. No Host header at
    // all passes.
    if (first != last && (std::next(first) != last || !host_allowed(first->value(), port)))
        return http::status::misdirected_request;
    // The Origin check applies only to upgrades. A request without an Origin header, as from a
    // non-browser client, passes.
    if (opens_websocket) {
        auto origin = req.find(http::field::origin);
        if (origin != req.end() && !origin_admitted(origin->value()))
            return http::status::forbidden;
    }
    return std::nullopt;
}

CrossOrigin Lockdown::cross_origin(const http::request_header<>& req) const {
    auto origin = req.find(http::field::origin);
    // No Origin header, or an admitted one, gets readable answers.
    if (origin == req.end() || origin_admitted(origin->value())) return CrossOrigin::admitted;
    // A preflight gets its answer, without the headers that would let the browser go on; a
    // request that needed one is not forwarded even when it comes without (a preflight
    // cached while the origin was still admitted, or a client that skips it).
    if (req.method() == http::verb::options || !needs_preflight(req)) return CrossOrigin::withheld;
    return CrossOrigin::refused;
}

std::optional<std::string> parse_host_name(std::string_view text) {
    // Bracketed text must hold an IPv6 address. It is rewritten in the address's own text form, so
    // "[0:0::1]" gives "[::1]".
    if (text.starts_with("[") && text.ends_with("]")) {
        auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
        if (!v6) return std::nullopt;
        return in_brackets(v6->to_string());
    }
    // Any bare colon means IPv6, so "host:80" is rejected rather than read as a name with a port.
    if (text.find(':') != std::string_view::npos) {
        auto v6 = parse_ipv6(text);
        if (!v6) return std::nullopt;
        return in_brackets(v6->to_string());
    }
    if (!is_dns_name(text)) return std::nullopt;
    // DNS names and dotted IPv4 addresses are stored lower case. For example, "LocalHost" becomes
    // "localhost".
    return lower(text);
}

std::optional<std::string> parse_origin(std::string_view text) {
    // An origin is visible ASCII: scheme "://" authority, at most a "/" after it. Checked
    // before Boost.URL 1.81 sees the text: it trips an assertion on some paths ("Wa.:#").
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; }))
        return std::nullopt;
    auto separator = text.find("://");
    // A missing scheme, as in "://a", is rejected. So is text without "://".
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    auto authority = text.substr(separator + 3);
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    auto url = boost::urls::parse_uri(text);
    if (!url || !url->has_authority() || url->has_userinfo() || url->has_query() ||
        url->has_fragment() || (!url->encoded_path().empty() && url->encoded_path() != "/"))
        return std::nullopt;
    std::string scheme = lower(url->scheme());
    std::string host;
    // IPv4 hosts are kept as written. IPv6 hosts are rewritten in bracketed form. Names are
    // lowered and must pass is_dns_name. Every other host type is rejected.
    switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
        host = url->encoded_host();
        break;
    case boost::urls::host_type::ipv6:
        host = in_brackets(url->host_ipv6_address().to_string());
        break;
    case boost::urls::host_type::name:
        host = lower(url->encoded_host());
        if (!is_dns_name(host)) return std::nullopt;
        break;
    default:
        return std::nullopt;
    }
    std::string origin = scheme + "://" + host;
    if (url->has_port() && !url->port().empty()) {
        auto port = parse_u16(url->port());
        if (!port || !all_digits(url->port())) return std::nullopt;
        bool secure = scheme == "https" || scheme == "wss";
        bool plain = scheme == "http" || scheme == "ws";
        if (!(secure && *port == 443) && !(plain && *port == 80))
            origin += ":" + std::to_string(*port);
    }
    return origin;
}

std::optional<IpNetwork> parse_network(std::string_view text) {
    // Text after the first '/' must be one to three digits, which keeps stoul in range. A missing
    // slash means a single-address network.
    auto slash = text.find('/');
    std::string_view address = text.substr(0, slash);
    std::optional<unsigned> prefix;
    if (slash != std::string_view::npos) {
        auto digits = text.substr(slash + 1);
        if (!all_digits(digits) || digits.size() > 3) return std::nullopt;
        prefix = static_cast<unsigned>(std::stoul(std::string{digits}));
    }
    if (address.find(':') == std::string_view::npos) {
        auto v4 = parse_ipv4(address);
        if (!v4 || prefix.value_or(32) > 32) return std::nullopt;
        return ip::network_v4(*v4, static_cast<unsigned short>(prefix.value_or(32))).canonical();
    }
    auto v6 = parse_ipv6(address);
    if (!v6 || prefix.value_or(128) > 128) return std::nullopt;
    unsigned bits = prefix.value_or(128);
    if (v6->is_v4_mapped() && bits >= 96)
        return ip::network_v4(ip::make_address_v4(ip::v4_mapped, *v6),
                              static_cast<unsigned short>(bits - 96))
            .canonical();
    return ip::network_v6(*v6, static_cast<unsigned short>(bits)).canonical();
}

bool needs_preflight(const http::request_header<>& req) {
    auto method = req.method_string();
    // The method is compared with its case kept, so "get" needs a preflight.
    if (method != "GET" && method != "HEAD" && method != "POST") return true;
    for (const auto& field : req) {
        std::string name = lower(field.name_string());
        // Headers the browser writes itself never require a preflight. Every other header must be
        // safelisted with its value.
        if (browser_sets(name)) continue;
        if (!safelisted(name, field.value())) return true;
    }
    return false;
}

void withhold_cors(http::fields& reply) {
    // erase returns the next element. The iterator only advances when nothing is erased, so
    // adjacent CORS headers are all removed.
    for (auto it = reply.begin(); it != reply.end();) {
        if (lower(it->name_string()).starts_with("access-control-"))
            it = reply.erase(it);
        else
            ++it;
    }
}

} // namespace quibel
