// Which route a request's head selects.
#include "server/routes.hpp"

#include <gtest/gtest.h>

namespace quibel {
namespace {

namespace http = boost::beast::http;

// The head is a WebSocket upgrade that the tests take as valid: GET over HTTP/1.1, an Upgrade
// token inside a Connection list, a mixed-case WebSocket Upgrade value, version 13 by default and
// a key. The cases change one field at a time.
http::request_header<> upgrade(std::string target, std::string version = "13") {
    http::request_header<> h;
    h.method(http::verb::get);
    h.version(11);
    h.target(target);
    h.set(http::field::connection, "keep-alive, Upgrade");
    h.set(http::field::upgrade, "WebSocket");
    h.set(http::field::sec_websocket_version, version);
    h.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return h;
}

// The head has no Connection, Upgrade or WebSocket fields, so it is never an upgrade.
http::request_header<> plain(http::verb method, std::string target) {
    http::request_header<> h;
    h.method(method);
    h.version(11);
    h.target(target);
    return h;
}

TEST(RouteSelection, FirstMatchWins) {
    struct Case {
        http::request_header<> req;
        Route want;
    };
    auto post_upgrade = upgrade("/ws");
    post_upgrade.method(http::verb::post);
    auto no_key = upgrade("/ws");
    no_key.erase(http::field::sec_websocket_key);
    auto no_conn_token = upgrade("/ws");
    no_conn_token.set(http::field::connection, "keep-alive, upgraded");
    auto upgrade_list = upgrade("/ws");
    upgrade_list.set(http::field::upgrade, "websocket, h2c");
    auto http10 = upgrade("/ws");
    http10.version(10);
    // The table covers every route. Only a valid upgrade to exactly /proxy/status is
    // control_plane, and the query does not count. Any other request to /proxy or under /proxy/ is
    // reserved. A valid upgrade elsewhere is relay. An upgrade with version 8, POST, no key, no
    // exact Upgrade token, a list in Upgrade or HTTP/1.0 is forward. The prefix test is
    // case-sensitive, and /proxyfoo does not fall under /proxy.
    const Case cases[] = {
        {upgrade("/proxy/status"), Route::control_plane},
        {plain(http::verb::get, "/proxy/status"), Route::reserved},
        {upgrade("/proxy/status/extra"), Route::reserved},
        {upgrade("/proxy/status?x=1"), Route::control_plane},
        {upgrade("/proxy"), Route::reserved},
        {upgrade("/proxy/"), Route::reserved},
        {plain(http::verb::post, "/proxy/anything?x=1"), Route::reserved},
        {plain(http::verb::options, "/proxy/status"), Route::reserved},
        {upgrade("/"), Route::relay},
        {upgrade("/ws?a=1"), Route::relay},
        {upgrade("/proxyfoo"), Route::relay},
        {upgrade("/ws", "8"), Route::forward},
        {post_upgrade, Route::forward},
        {no_key, Route::forward},
        {no_conn_token, Route::forward},
        {upgrade_list, Route::forward},
        {http10, Route::forward},
        {plain(http::verb::get, "/proxyfoo"), Route::forward},
        {plain(http::verb::get, "/api/info?x=1"), Route::forward},
        {plain(http::verb::options, "/api"), Route::forward},
        {plain(http::verb::get, "/Proxy/status"), Route::forward},
    };
    // Method and target are printed on failure, so a failing case can be picked out of the table.
    for (const auto& c : cases)
        EXPECT_EQ(select_route(c.req), c.want)
            << c.req.method_string() << " " << c.req.target();
}

} // namespace
} // namespace quibel
