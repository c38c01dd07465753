// The CORS headers of forwarded replies and the preflight answer.
#pragma once

#include "util/http_message.hpp"

namespace quibel {

void apply_cors_headers(http::response_header<>& reply, const http::fields& request_headers);
HttpReply build_preflight_response(const http::fields& request_headers);

} // namespace quibel
