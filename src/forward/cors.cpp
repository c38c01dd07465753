// The CORS headers of forwarded replies and the preflight answer.
#include "forward/cors.hpp"

namespace quibel {

// Uses set(), so any value these headers already had is replaced. With an Origin, the reply echoes
// it and allows credentials, because browsers refuse credentials alongside a wildcard origin.
void apply_cors_headers(http::response_header<>& reply, const http::fields& request_headers) {
    // find() gives the first of repeated headers.
    auto origin = request_headers.find(http::field::origin);
    auto requested = request_headers.find(http::field::access_control_request_headers);
    if (origin != request_headers.end()) {
        reply.set("access-control-allow-origin", origin->value());
        reply.set("access-control-allow-credentials", "true");
        reply.set("vary", "Origin");
    } else {
        reply.set("access-control-allow-origin", "*");
    }
    reply.set("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    // The headers the browser asked for are echoed back as they came; otherwise a fixed list is
    // allowed.
    if (requested != request_headers.end())
        reply.set("access-control-allow-headers", requested->value());
    else
        reply.set("access-control-allow-headers",
                  "Accept, Accept-Language, Content-Language, Content-Type, Authorization");
    reply.set("access-control-max-age", "86400");
}

HttpReply build_preflight_response(const http::fields& request_headers) {
    // A 204 over HTTP/1.1 with no body, carrying only the CORS headers.
    HttpReply reply{http::status::no_content, 11};
    apply_cors_headers(reply.base(), request_headers);
    return reply;
}

} // namespace quibel
