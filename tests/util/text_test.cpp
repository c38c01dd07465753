// UTF-8 checks, trimming, ports from text and from the environment, quoting.
#include "util/env.hpp"
#include "util/text.hpp"

#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quibel {
namespace {

// Tests parsing a u16 from trimmed text and reading one from an environment variable with a
// fallback. ParseU16 runs each raw string through trim_unicode_space and then parse_u16, and
// compares the result with an expected value or nullopt. U16FromEnv sets or unsets
// QUIBEL_TEST_PORT and reads it with default 14115. It then checks the lines captured by
// test::Diagnostics: none, or exactly one quoted line. Both suites are driven by the case tables
// in their INSTANTIATE_TEST_SUITE_P calls.
struct PortCase {
    const char* raw;
    std::optional<std::uint16_t> want;
};

// Names a failing case by its raw input in quotes.
void PrintTo(const PortCase& c, std::ostream* os) { *os << "\"" << c.raw << "\""; }

class ParseU16 : public testing::TestWithParam<PortCase> {};

TEST_P(ParseU16, AcceptsPlainDecimalWithOptionalPlus) {
    auto [raw, want] = GetParam();
    EXPECT_EQ(parse_u16(trim_unicode_space(raw)), want) << "input: " << raw;
}

// Per the table, ASCII and Unicode spaces such as no-break, ideographic, em space and paragraph
// separator are trimmed. A single leading plus and leading zeros are accepted, so "0065535" gives
// 65535. Values above 65535, a lone sign, minus, doubled plus, inner spaces, a 20-digit overflow,
// hex, fullwidth digits and a leading zero-width space all give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseU16,
    testing::Values(PortCase{"8080", 8080}, PortCase{" 8081 ", 8081}, PortCase{"+8081", 8081},
                    PortCase{"\t\n 0 \r", 0}, PortCase{"0065535", 65535},
                    PortCase{"\u00a08081\u3000", 8081}, PortCase{"\u20038081\u2029", 8081},
                    PortCase{"65536", std::nullopt}, PortCase{"-1", std::nullopt},
                    PortCase{"", std::nullopt}, PortCase{"80a", std::nullopt},
                    PortCase{"+", std::nullopt}, PortCase{"-", std::nullopt},
                    PortCase{"++80", std::nullopt}, PortCase{"8 0", std::nullopt},
                    PortCase{"99999999999999999999", std::nullopt},
                    PortCase{"\u200b8081", std::nullopt}, PortCase{"８０", std::nullopt},
                    PortCase{"0x50", std::nullopt}));

struct EnvCase {
    const char* value; // nullptr: unset
    std::uint16_t want;
    const char* line; // expected diagnostic, or nullptr for none
};

// Unset prints as the bare word, so it cannot be mistaken for the quoted empty value "".
void PrintTo(const EnvCase& c, std::ostream* os) {
    // Streamed piece by piece: GCC 12 at -O3 warns falsely about "\"" + std::string{...}.
    if (c.value) *os << '"' << c.value << '"';
    else *os << "unset";
}

class U16FromEnv : public testing::TestWithParam<EnvCase> {};

TEST_P(U16FromEnv, FallsBackWithOneQuotedLine) {
    auto [value, want, line] = GetParam();
    // The empty-value case only means something where the helper reports that an empty variable
    // can be held; elsewhere it is skipped.
    if (value && !*value && !test::holds_empty_environment_values())
        GTEST_SKIP() << "this system holds no empty environment variable";
    // Constructed before the lookup so it collects whatever lines u16_from_env emits.
    test::Diagnostics diagnostics;
    if (value)
        setenv("QUIBEL_TEST_PORT", value, 1);
    else
        unsetenv("QUIBEL_TEST_PORT");
    EXPECT_EQ(u16_from_env("QUIBEL_TEST_PORT", 14115), want);
    if (line)
        EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{line});
    else
        EXPECT_TRUE(diagnostics.lines().empty());
    // Cleared so later cases and tests start without the variable.
    unsetenv("QUIBEL_TEST_PORT");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, U16FromEnv,
    testing::Values(
        EnvCase{nullptr, 14115, nullptr}, EnvCase{" 8081 ", 8081, nullptr},
        EnvCase{"+8081", 8081, nullptr}, EnvCase{"0", 0, nullptr},
        EnvCase{"65536", 14115, "QUIBEL_TEST_PORT=\"65536\" is not a valid u16; using 14115"},
        EnvCase{"-1", 14115, "QUIBEL_TEST_PORT=\"-1\" is not a valid u16; using 14115"},
        EnvCase{"", 14115, "QUIBEL_TEST_PORT=\"\" is not a valid u16; using 14115"},
        EnvCase{"80a", 14115, "QUIBEL_TEST_PORT=\"80a\" is not a valid u16; using 14115"},
        EnvCase{"+", 14115, "QUIBEL_TEST_PORT=\"+\" is not a valid u16; using 14115"},
        EnvCase{" x\"\\\t\x01", 14115,
                "QUIBEL_TEST_PORT=\" x\\\"\\\\\\t\\u{1}\" is not a valid u16; using 14115"},
        // Not valid UTF-8: silently the default.
        EnvCase{"80\xff", 14115, nullptr}));

} // namespace
} // namespace quibel
