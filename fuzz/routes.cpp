// Route selection and CORS on request heads built from arbitrary bytes.
#include "app/lockdown.hpp"
#include "forward/cors.hpp"
#include "forward/target.hpp"
#include "server/routes.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>

using namespace quibel;
namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

// A reply head must read back as what was written: no header can smuggle another.
void check_round_trip(const HttpReply& reply) {
    // Serializes a copy of the reply and parses it back in one eager put. Parsing must finish the
    // header without error and yield the same field count and status. A value carrying CR or LF
    // would split into extra fields and change the count.
    std::ostringstream out;
    http::response<http::string_body> copy = reply;
    out << copy;
    std::string bytes = out.str();
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    beast::error_code ec;
    parser.put(net::buffer(bytes), ec);
    if (ec || !parser.is_header_done()) std::abort();
    std::size_t before = 0, after = 0;
    for (auto it = copy.begin(); it != copy.end(); ++it) ++before;
    for (auto it = parser.get().begin(); it != parser.get().end(); ++it) ++after;
    if (before != after || parser.get().result() != reply.result()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    std::size_t used = 0;
    // Feeds the bytes until the header is complete, the parser reports an error, or the input runs
    // out. A put that consumes nothing means the parser needs more input than the remaining bytes
    // provide.
    while (!ec && used < size && !parser.is_header_done()) {
        auto n = parser.put(net::buffer(data + used, size - used), ec);
        if (n == 0) break;
        used += n;
    }
    // Inputs without a complete, valid header are not routed at all.
    if (ec || !parser.is_header_done()) return 0;
    const auto& req = parser.get();

    Route route = select_route(req);
    bool upgrade = is_websocket_upgrade(req);
    auto path = target_path(req.target());
    // The control plane is reachable only by a WebSocket upgrade on /proxy/status, a relay route
    // requires an upgrade, and every upgrade must be a GET.
    if (route == Route::control_plane && !(upgrade && path == "/proxy/status")) std::abort();
    if (route == Route::relay && !upgrade) std::abort();
    if (upgrade && req.method() != http::verb::get) std::abort();

    // A preflight always answers 204 and echoes any Origin sent; the reply must also survive
    // serialization intact.
    HttpReply reply = build_preflight_response(req);
    if (reply.result() != http::status::no_content) std::abort();
    auto origin = req.find(http::field::origin);
    if (origin != req.end() && reply["access-control-allow-origin"] != origin->value())
        std::abort();
    check_round_trip(reply);

    HttpReply forwarded{http::status::ok, 11};
    forwarded.set("access-control-allow-origin", "http://robot");
    apply_cors_headers(forwarded.base(), req);
    forwarded.prepare_payload();
    check_round_trip(forwarded);

    // The screening answers 421, 403 or nothing; a request refused for its origin has one.
    static const Lockdown lockdown{{"quibel.test"}, std::vector<std::string>{"http://a"},
                                   std::vector<IpNetwork>{}};
    auto refusal = lockdown.refusal(req, upgrade, 14115);
    if (refusal && *refusal != http::status::misdirected_request &&
        *refusal != http::status::forbidden)
        std::abort();
    // A cross-origin refusal must involve an Origin header and a request that needs a preflight.
    if (lockdown.cross_origin(req) == CrossOrigin::refused &&
        (origin == req.end() || !needs_preflight(req)))
        std::abort();
    withhold_cors(forwarded.base());
    // After withholding, no header may keep the "access-control-" prefix, compared without regard
    // to case.
    for (const auto& field : forwarded)
        if (field.name_string().size() >= 15 &&
            beast::iequals(field.name_string().substr(0, 15), "access-control-"))
            std::abort();
    return 0;
}
