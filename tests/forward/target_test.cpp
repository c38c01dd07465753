// The query's form coding, both ways.
#include "forward/target.hpp"

#include <gtest/gtest.h>

namespace quibel {
namespace {

TEST(QueryMap, DecodesFormPairsKeepingTheLastValue) {
    struct Case {
        const char* query;
        QueryMap want;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&a=2&b", {{"a", "2"}, {"b", ""}}},
        {"x=1&y=2", {{"x", "1"}, {"y", "2"}}},
        {"q=a+b%20c%2Bd", {{"q", "a b c+d"}}},
        {"k%3D=v%26w", {{"k=", "v&w"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"bad=%zz%4", {{"bad", "%zz%4"}}},
        {"u=%C3%A9", {{"u", "\u00e9"}}},
        {"u=%FF", {{"u", "\uFFFD"}}},
        {"=v", {{"", "v"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.want) << c.query;
}

TEST(QueryMap, EncodingReadsBackAsTheSameMap) {
    QueryMap map{{"a b", "c&d=e"}, {"\u00e9", "+%"}, {"empty", ""}};
    EXPECT_EQ(parse_query(encode_query(map)), map);
    EXPECT_EQ(encode_query({}), "");
    EXPECT_EQ(encode_query({{"a", "2"}, {"b", ""}}), "a=2&b=");
}

} // namespace
} // namespace quibel
