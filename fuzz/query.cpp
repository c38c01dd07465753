// The query map: decoding, encoding, and the split of a request target.
#include "forward/target.hpp"
#include "util/text.hpp"

#include <cstdint>
#include <cstdlib>

using namespace quibel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text{reinterpret_cast<const char*>(data), size};
    auto map = parse_query(text);
    for (const auto& [name, value] : map)
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) std::abort();
    // The robot gets the same pairs the client sent.
    auto encoded = encode_query(map);
    if (parse_query(encoded) != map) std::abort();
    for (unsigned char c : encoded)
        if (c <= 0x20 || c >= 0x7F || c == '#') std::abort();

    auto path = target_path(text);
    auto query = target_query(text);
    if (path.find('?') != std::string_view::npos) std::abort();
    if (!text.ends_with(query)) std::abort();
    return 0;
}
