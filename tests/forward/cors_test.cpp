// The CORS headers of forwarded replies and the preflight answer.
#include "forward/cors.hpp"

#include <gtest/gtest.h>

namespace quibel {
namespace {

namespace http = boost::beast::http;

TEST(Cors, PreflightReflectsOriginAndRequestedHeaders) {
    http::fields req;
    req.set(http::field::origin, "https://platform.example");
    req.set(http::field::access_control_request_headers, "content-type,x-token");
    auto reply = build_preflight_response(req);
    EXPECT_EQ(reply.result(), http::status::no_content);
    EXPECT_TRUE(reply.body().empty());
    EXPECT_EQ(reply["access-control-allow-origin"], "https://platform.example");
    EXPECT_EQ(reply["access-control-allow-credentials"], "true");
    EXPECT_EQ(reply["vary"], "Origin");
    EXPECT_EQ(reply["access-control-allow-methods"], "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(reply["access-control-allow-headers"], "content-type,x-token");
    EXPECT_EQ(reply["access-control-max-age"], "86400");
    EXPECT_EQ(std::distance(reply.begin(), reply.end()), 6);
}

TEST(Cors, WithoutOriginAllowsAnyAndKeepsTheRobotsVary) {
    http::fields req;
    HttpReply reply{http::status::ok, 11};
    reply.set("vary", "Accept-Encoding");
    reply.insert("access-control-allow-origin", "https://robot");
    reply.insert("access-control-allow-origin", "https://robot2");
    reply.set("access-control-max-age", "5");
    apply_cors_headers(reply.base(), req);
    EXPECT_EQ(reply.count("access-control-allow-origin"), 1u);
    EXPECT_EQ(reply["access-control-allow-origin"], "*");
    EXPECT_EQ(reply.count("access-control-allow-credentials"), 0u);
    EXPECT_EQ(reply["vary"], "Accept-Encoding");
    EXPECT_EQ(reply["access-control-allow-headers"],
              "Accept, Accept-Language, Content-Language, Content-Type, Authorization");
    EXPECT_EQ(reply["access-control-max-age"], "86400");
}

TEST(Cors, RepeatedOriginUsesTheFirstValue) {
    http::fields req;
    req.insert(http::field::origin, "http://first");
    req.insert(http::field::origin, "http://second");
    HttpReply reply{http::status::ok, 11};
    reply.set("vary", "Accept-Encoding");
    apply_cors_headers(reply.base(), req);
    EXPECT_EQ(reply["access-control-allow-origin"], "http://first");
    EXPECT_EQ(reply["vary"], "Origin");
}

} // namespace
} // namespace quibel
