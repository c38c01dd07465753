// The one-write layout of a message: the same bytes Beast's own serializer writes.
#include "util/http_message.hpp"

#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace quibel {
namespace {

// Checks that flat_message lays out a string-body request or reply as exactly the bytes Beast's
// own stream operator writes, and that it declines chunked messages. expect_same_bytes streams the
// message through Beast, then asks flat_message for a buffer sequence, passing it a caller-owned
// head string. It joins the buffers in order and compares the result with Beast's output. The
// tests build messages with odd targets, unknown fields and methods, large bodies, custom reasons
// and nonstandard status codes.
template <bool isRequest>
void expect_same_bytes(const http::message<isRequest, http::string_body>& message) {
    std::ostringstream beast_bytes;
    beast_bytes << message;
    std::string head;
    auto flat = flat_message(message, head);
    // ASSERT ends the helper when flat_message returns nothing, so the dereference below never
    // sees an empty result.
    ASSERT_TRUE(flat);
    std::string ours;
    for (const auto& b : *flat) ours.append(static_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(ours, beast_bytes.str());
}

TEST(FlatMessage, RequestsAreLaidOutAsBeastWritesThem) {
    // The query and percent escape must pass through untouched, and version 11 is written as
    // HTTP/1.1.
    http::request<http::string_body> get{http::verb::get, "/api/run?x=1&y=%20", 11};
    get.set(http::field::host, "127.0.0.1:8080");
    // A field name with no Beast enum value, whose double space inside the value must survive.
    get.set("X-Odd-Name", "value with  spaces");
    expect_same_bytes(get);

    http::request<http::string_body> post{http::verb::post, "/echo", 10};
    // 70000 bytes, so the body exceeds what one u16 length could hold; prepare_payload adds
    // Content-Length.
    post.body() = std::string(70000, 'b');
    post.prepare_payload();
    expect_same_bytes(post);

    http::request<http::string_body> unknown;
    // An unknown verb, set only as a method string.
    unknown.method_string("PURGE");
    unknown.target("/");
    expect_same_bytes(unknown);
}

TEST(FlatMessage, RepliesAreLaidOutAsBeastWritesThem) {
    http::response<http::string_body> ok{http::status::ok, 11};
    ok.set(http::field::access_control_allow_origin, "https://example.org");
    ok.body() = "{\"a\":1}";
    ok.prepare_payload();
    expect_same_bytes(ok);

    http::response<http::string_body> reason{http::status::not_found, 10};
    // A custom reason phrase must replace the default "Not Found".
    reason.reason("Nothing Here");
    expect_same_bytes(reason);

    http::response<http::string_body> odd;
    // 599 has no standard reason text, so the layout must match Beast for an unknown code.
    odd.result(599);
    expect_same_bytes(odd);
}

TEST(FlatMessage, ChunkedMessagesAreLeftToTheSerializer) {
    http::response<http::string_body> chunked{http::status::ok, 11};
    // With chunked framing flat_message returns an empty result, leaving the body encoding to
    // Beast's serializer.
    chunked.chunked(true);
    chunked.body() = "abc";
    std::string head;
    EXPECT_FALSE(flat_message(chunked, head));
}

} // namespace
} // namespace quibel
