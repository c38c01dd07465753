// HTTP message types and limits shared by the server and the robot client.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quibel {

namespace http = boost::beast::http;

using HttpReply = http::response<http::string_body>;

// Largest request or robot header block we read.
inline constexpr std::size_t max_header_size = 64 * 1024;

// Largest request or robot body we hold in memory.
inline constexpr std::uint64_t max_body_size = 256ull * 1024 * 1024;

// A string body whose room follows the bytes received, not the length the peer announced:
// it grows in steps (doubling, at least 64 KiB) and never beyond the announced length.
struct ReceivedBody {
    using value_type = std::string;

    static constexpr std::size_t growth_step = 64 * 1024;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, std::string& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            announced_ = length;
            ec = {};
        }

        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
            std::size_t extra = boost::asio::buffer_size(buffers);
            std::size_t size = body_.size();
            if (extra > body_.max_size() - size) {
                ec = http::error::buffer_overflow;
                return 0;
            }
            if (size + extra > body_.capacity()) {
                std::size_t room =
                    std::max(size + extra, std::max(2 * body_.capacity(), size + growth_step));
                if (announced_ && *announced_ >= size + extra && *announced_ < room)
                    room = static_cast<std::size_t>(*announced_);
                body_.reserve(room);
            }
            for (auto b : boost::beast::buffers_range_ref(buffers))
                body_.append(static_cast<const char*>(b.data()), b.size());
            ec = {};
            return extra;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        std::string& body_;
        boost::optional<std::uint64_t> announced_;
    };
};

// Moves a message read with ReceivedBody into the string-bodied form the rest uses.
template <bool isRequest>
http::message<isRequest, http::string_body>
to_string_body(http::message<isRequest, ReceivedBody>&& message) {
    return http::message<isRequest, http::string_body>{std::move(message.base()),
                                                         std::move(message.body())};
}

// The fields of a message's head, before its body is read. The parser adds the trailer of a
// chunked body to the header; putting these back drops it.
template <class Parser>
std::optional<http::fields> head_fields_if_chunked(const Parser& parser) {
    if (!parser.chunked()) return std::nullopt;
    return static_cast<const http::fields&>(parser.get());
}

// A message laid out for one gather write: its head serialised once into `head` by Beast's
// own header writer, then its body as it is. Beast's message serializer walks its chain of
// buffer views again on every step, which cost a fifth of a forwarded request's
// instructions. Nothing for a chunked message, whose framing the serializer must write.
template <bool isRequest>
std::optional<std::array<boost::asio::const_buffer, 2>>
flat_message(const http::message<isRequest, http::string_body>& message, std::string& head) {
    if (message.chunked()) return std::nullopt;
    std::optional<http::fields::writer> writer;
    if constexpr (isRequest)
        writer.emplace(message, message.version(), message.method());
    else
        writer.emplace(message, message.version(), message.result_int());
    head.clear();
    auto buffers = writer->get();
    for (auto b : boost::beast::buffers_range_ref(buffers))
        head.append(static_cast<const char*>(b.data()), b.size());
    return std::array<boost::asio::const_buffer, 2>{boost::asio::buffer(head),
                                                    boost::asio::buffer(message.body())};
}

} // namespace quibel
