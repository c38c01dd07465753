// A request target's path and query, and the query's form coding.
#include "forward/target.hpp"

#include "util/text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>

namespace quibel {

namespace urls = boost::urls;

namespace {

// What form coding leaves as it is; a space becomes '+', everything else an escape.
constexpr urls::grammar::lut_chars form_plain =
    urls::grammar::lut_chars(urls::grammar::alnum_chars) + urls::grammar::lut_chars("*-._");

// A '%' that starts no escape stands for itself, as browsers read it.
std::string escape_stray_percents(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '%' && !(i + 2 < s.size() && urls::grammar::hexdig_chars(s[i + 1]) &&
                             urls::grammar::hexdig_chars(s[i + 2])))
            out += "25";
    }
    return out;
}

std::string form_decode(std::string_view s) {
    urls::encoding_opts plus_is_space{true};
    std::string text = escape_stray_percents(s);
    auto pct = urls::make_pct_string_view(text);
    if (!pct) return text; // not reached: every '%' now starts an escape
    return pct->decode(plus_is_space);
}

} // namespace

std::string_view target_path(std::string_view target) {
    // An absolute-form target carries a scheme and authority before its path.
    if (auto scheme = target.find("://");
        scheme != std::string_view::npos && target.find('/') > scheme) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view{"/"} : target.substr(slash);
    }
    return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

QueryMap parse_query(std::string_view query) {
    QueryMap map;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            std::string name = utf8_lossy(form_decode(pair.substr(0, eq)));
            std::string value = eq == std::string_view::npos
                                    ? std::string{}
                                    : utf8_lossy(form_decode(pair.substr(eq + 1)));
            map[std::move(name)] = std::move(value);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return map;
}

std::string encode_query(const QueryMap& query) {
    urls::encoding_opts space_as_plus{true};
    auto encode = [&](std::string& out, std::string_view s) {
        out += urls::encode(s, form_plain, space_as_plus);
    };
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

} // namespace quibel
