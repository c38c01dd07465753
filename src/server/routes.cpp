// Where a request goes, judged from its head.
#include "server/routes.hpp"

#include "forward/target.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace quibel {

namespace beast = boost::beast;

// A WebSocket opening handshake as its head shows it: a GET over HTTP/1.1 that carries all four
// handshake headers.
bool is_websocket_upgrade(const http::request_header<>& req) {
    if (req.method() != http::verb::get || req.version() != 11) return false;
    auto connection = req.find(http::field::connection);
    auto upgrade = req.find(http::field::upgrade);
    auto version = req.find(http::field::sec_websocket_version);
    auto key = req.find(http::field::sec_websocket_key);
    if (connection == req.end() || upgrade == req.end() || version == req.end() ||
        key == req.end())
        return false;
    // Connection is a token list, so "keep-alive, Upgrade" passes; the Upgrade value is matched
    // without regard to case, while the version must be exactly "13".
    return http::token_list{connection->value()}.exists("upgrade") &&
           beast::iequals(upgrade->value(), "websocket") && version->value() == "13";
}

Route select_route(const http::request_header<>& req) {
    std::string_view path = target_path(req.target());
    bool upgrade = is_websocket_upgrade(req);
    // Checked before the reserved prefix, which "/proxy/status" also falls under.
    if (upgrade && path == "/proxy/status") return Route::control_plane;
    // Compares the first path segment. For "/proxy/x", find returns 6 and substr(1, 5) gives
    // "proxy". For "/proxy", find returns npos, npos - 1 still reaches the end, and the result is
    // "proxy". "/proxyx" is not reserved.
    if (path.starts_with("/") && path.substr(1, path.find('/', 1) - 1) == "proxy")
        return Route::reserved;
    if (upgrade) return Route::relay;
    return Route::forward;
}

} // namespace quibel
