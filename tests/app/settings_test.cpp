// The settings: environment over the user's file over the system's, and invalid entries.
#include "app/settings.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quibel {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// These are all the settings read_settings takes. SetUp and TearDown unset each one, so values
// from the shell or an earlier test cannot leak in.
constexpr std::string_view names[] = {setting::port, setting::allowed_hosts,
                                      setting::allowed_origins, setting::robot_networks};

class SettingsFile : public testing::Test {
protected:
    void SetUp() override {
        for (auto name : names)
            unsetenv(std::string{name}.c_str());
        // The directory name includes the pid and the test name, so parallel processes and tests
        // don't share files. remove_all first clears leftovers from an aborted run.
        dir = fs::temp_directory_path() /
              ("quibel-settings-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // user is an optional path (dereferenced below), while system is a plain path. Both start
        // out missing, which the tests treat as "not set".
        files = {dir / "user.conf", dir / "system.conf"};
    }

    void TearDown() override {
        for (auto name : names)
            unsetenv(std::string{name}.c_str());
        fs::remove_all(dir);
    }

    void write(const fs::path& path, std::string_view text) {
        std::ofstream{path, std::ios::binary} << text;
    }

    // 14115 is the fallback port, used when no source gives a valid one.
    Settings read() { return read_settings(files, 14115); }

    std::string user() const { return files.user->string(); }

    std::string system() const { return files.system.string(); }

    // Being a member, it is built before SetUp runs, so it captures every line logged during the
    // test body.
    test::Diagnostics diagnostics;
    fs::path dir;
    SettingsFiles files;
};

// With no sources, there is no origin or network list, any origin is admitted, and nothing is
// logged. Even so, "quibel.test" is not an allowed host.
TEST_F(SettingsFile, NothingSetGivesTheSpecifiedDefaultsSilently) {
    auto settings = read();
    EXPECT_EQ(settings.port, 14115);
    EXPECT_FALSE(settings.lockdown.has_origin_list());
    EXPECT_FALSE(settings.lockdown.has_network_list());
    EXPECT_TRUE(settings.lockdown.origin_admitted("http://anything.test"));
    EXPECT_FALSE(settings.lockdown.host_allowed("quibel.test", 14115));
    EXPECT_TRUE(diagnostics.lines().empty());
}

// Precedence is decided per setting, not per source. Here the port and hosts come from the
// environment, origins from the user file, and networks from the system file.
TEST_F(SettingsFile, EnvironmentWinsOverTheUserFileWhichWinsOverTheSystemFile) {
    write(files.system, "QUIBEL_PROXY_PORT=1111\n"
                        "QUIBEL_PROXY_ALLOWED_ORIGINS=http://system.test\n"
                        "QUIBEL_PROXY_ROBOT_NETWORKS=10.0.0.0/8\n"
                        "QUIBEL_PROXY_ALLOWED_HOSTS=system.test\n");
    write(*files.user, "QUIBEL_PROXY_PORT=2222\n"
                       "QUIBEL_PROXY_ALLOWED_ORIGINS=http://user.test\n");
    setenv("QUIBEL_PROXY_PORT", "3333", 1);
    setenv("QUIBEL_PROXY_ALLOWED_HOSTS", "env.test", 1);

    auto settings = read();
    EXPECT_EQ(settings.port, 3333);
    const auto& l = settings.lockdown;
    EXPECT_TRUE(l.host_allowed("env.test", 3333));
    // A higher source's list replaces the lower one whole. The system file's host is dropped, not
    // merged in.
    EXPECT_FALSE(l.host_allowed("system.test", 3333)) << "lists are not merged";
    EXPECT_TRUE(l.origin_admitted("http://user.test"));
    EXPECT_FALSE(l.origin_admitted("http://system.test"));
    EXPECT_TRUE(l.robot_allowed(ip::make_address("10.1.2.3")));
    EXPECT_FALSE(l.robot_allowed(ip::make_address("192.168.1.20")));

    // Unsetting the variable drops the port to the user file's 2222. Emptying the user file then
    // drops both port and origins to the system file.
    unsetenv("QUIBEL_PROXY_PORT");
    EXPECT_EQ(read().port, 2222);
    write(*files.user, "");
    auto system_only = read();
    EXPECT_EQ(system_only.port, 1111);
    EXPECT_TRUE(system_only.lockdown.origin_admitted("http://system.test"));
    EXPECT_TRUE(diagnostics.lines().empty());
}

// The parser tolerates leading blanks, spaces around '=', trailing "# comment" text, CRLF endings,
// padded list items and empty list items (",,"). A tab-indented '#' line is a whole comment.
TEST_F(SettingsFile, CommentsBlanksAndSpacesAreAllowed) {
    write(*files.user, "# the school's robots\n"
                       "\n"
                       "   QUIBEL_PROXY_PORT = 8081   # not the default\r\n"
                       "QUIBEL_PROXY_ROBOT_NETWORKS= 10.0.0.0/8 ,fd00::/8,, \n"
                       "\t# QUIBEL_PROXY_ALLOWED_ORIGINS=http://commented.test\n");
    auto settings = read();
    EXPECT_EQ(settings.port, 8081);
    EXPECT_TRUE(settings.lockdown.robot_allowed(ip::make_address("fd00::5")));
    EXPECT_FALSE(settings.lockdown.has_origin_list());
    EXPECT_TRUE(diagnostics.lines().empty());
}

// " 65536 " is one past the u16 maximum and "80a" is not a number, so both are skipped and the
// system file's 9000 wins. Each message names the final value, not the next source. File entries
// carry a "path:line:" prefix, and the environment entry does not.
TEST_F(SettingsFile, InvalidPortsAreReportedAndTheNextSourceIsUsed) {
    write(*files.user, "QUIBEL_PROXY_PORT=80a\n");
    write(files.system, "QUIBEL_PROXY_PORT=9000\n");
    setenv("QUIBEL_PROXY_PORT", " 65536 ", 1);
    EXPECT_EQ(read().port, 9000);
    EXPECT_EQ(diagnostics.lines(),
              (std::vector<std::string>{
                  R"(QUIBEL_PROXY_PORT=" 65536 " is not a valid u16; using 9000)",
                  user() + R"(:1: QUIBEL_PROXY_PORT="80a" is not a valid u16; using 9000)"}));
}

// With no file giving a port, the fallback in the message is the default passed to read_settings.
TEST_F(SettingsFile, InvalidEnvironmentPortWithoutFilesKeepsTheSpecifiedLine) {
    setenv("QUIBEL_PROXY_PORT", "abc", 1);
    EXPECT_EQ(read().port, 14115);
    EXPECT_EQ(
        diagnostics.lines(),
        std::vector<std::string>{R"(QUIBEL_PROXY_PORT="abc" is not a valid u16; using 14115)"});
}

TEST_F(SettingsFile, InvalidListEntriesAreSkippedWithALineEach) {
    write(*files.user, "QUIBEL_PROXY_ROBOT_NETWORKS=10.0.0.0/8, 10.0.0.0/33\n"
                       "QUIBEL_PROXY_ALLOWED_ORIGINS=null, http://listed.test\n"
                       "QUIBEL_PROXY_ALLOWED_HOSTS=quibel.test, bad host\n");
    auto settings = read();
    const auto& l = settings.lockdown;
    EXPECT_TRUE(l.robot_allowed(ip::make_address("10.1.1.1")));
    EXPECT_TRUE(l.origin_admitted("http://listed.test"));
    EXPECT_FALSE(l.origin_admitted("null"));
    EXPECT_TRUE(l.host_allowed("quibel.test", 1));
    EXPECT_EQ(diagnostics.lines(),
              (std::vector<std::string>{
                  user() + R"(:3: QUIBEL_PROXY_ALLOWED_HOSTS="quibel.test, bad host": "bad host" )"
                           R"(is not a valid host name; skipping it)",
                  user() + R"(:2: QUIBEL_PROXY_ALLOWED_ORIGINS="null, http://listed.test": "null" )"
                           R"(is not a valid origin; skipping it)",
                  user() + R"(:1: QUIBEL_PROXY_ROBOT_NETWORKS="10.0.0.0/8, 10.0.0.0/33": )"
                           R"("10.0.0.0/33" is not a valid network; skipping it)"}));
}

// A set-but-all-invalid list still wins over lower sources and fails closed: no robot address and
// no origin is admitted, though an origin list exists.
TEST_F(SettingsFile, AListWithNoValidEntryAllowsNothingAndSaysSo) {
    setenv("QUIBEL_PROXY_ROBOT_NETWORKS", "10.0.0.0/33", 1);
    setenv("QUIBEL_PROXY_ALLOWED_ORIGINS", "*", 1);
    setenv("QUIBEL_PROXY_ALLOWED_HOSTS", "a:b", 1);
    // The files' valid lists do not stand in for the environment's invalid ones.
    write(*files.user, "QUIBEL_PROXY_ROBOT_NETWORKS=10.0.0.0/8\n");
    auto settings = read();
    const auto& l = settings.lockdown;
    EXPECT_FALSE(l.robot_allowed(ip::make_address("10.1.1.1")));
    EXPECT_FALSE(l.origin_admitted("http://anything.test"));
    EXPECT_TRUE(l.has_origin_list());
    // Built-in host names stay allowed even when the configured host list adds none.
    EXPECT_TRUE(l.host_allowed("localhost", 1)) << "the built-in names stay";
    EXPECT_EQ(diagnostics.count_containing(
                  R"(QUIBEL_PROXY_ROBOT_NETWORKS="10.0.0.0/33" has no valid network; )"
                  "allowing no robot address"),
              1u);
    EXPECT_EQ(diagnostics.count_containing(
                  R"(QUIBEL_PROXY_ALLOWED_ORIGINS="*" has no valid origin; admitting no origin)"),
              1u);
    EXPECT_EQ(diagnostics.count_containing(
                  R"(QUIBEL_PROXY_ALLOWED_HOSTS="a:b" has no valid host name; adding none)"),
              1u);
    // Counts every logged line, not just the three summaries checked above.
    EXPECT_EQ(diagnostics.lines().size(), 6u);
}

// The trailing 0xff byte makes the value invalid UTF-8. The whole value then counts as a present
// but empty list, rather than as unset.
TEST_F(SettingsFile, ListsThatAreNotUnicodeFailClosed) {
    setenv("QUIBEL_PROXY_ROBOT_NETWORKS", "10.0.0.0/8\xff", 1);
    auto settings = read();
    EXPECT_TRUE(settings.lockdown.has_network_list());
    EXPECT_FALSE(settings.lockdown.robot_allowed(ip::make_address("10.1.1.1")));
    EXPECT_EQ(diagnostics.count_containing("has no valid network"), 1u);
}

// An empty value, or one that is only a comment, still counts as set. It overrides the system
// file, restores the default of no list, and logs nothing.
TEST_F(SettingsFile, AnEmptyValueIsTheDefaultAndStillWins) {
    // Skipped where the platform cannot keep an environment variable with an empty value.
    if (!test::holds_empty_environment_values())
        GTEST_SKIP() << "this system holds no empty environment variable";
    write(files.system, "QUIBEL_PROXY_ALLOWED_ORIGINS=http://system.test\n"
                        "QUIBEL_PROXY_ROBOT_NETWORKS=10.0.0.0/8\n");
    setenv("QUIBEL_PROXY_ALLOWED_ORIGINS", "", 1);
    write(*files.user, "QUIBEL_PROXY_ROBOT_NETWORKS= # none of mine\n");
    auto settings = read();
    EXPECT_FALSE(settings.lockdown.has_origin_list());
    EXPECT_FALSE(settings.lockdown.has_network_list());
    EXPECT_TRUE(diagnostics.lines().empty());
}

TEST_F(SettingsFile, BadLinesUnknownNamesAndRepeatsAreReported) {
    write(*files.user, "QUIBEL_PROXY_PORT 8081\n"
                       "ROBOT_PORT_LOCALHOST=9000\n"
                       "QUIBEL_PROXY_PORT=8081\n"
                       "QUIBEL_PROXY_PORT=8082\n");
    EXPECT_EQ(read().port, 8082);
    EXPECT_EQ(diagnostics.lines(),
              (std::vector<std::string>{
                  user() + R"(:1: "QUIBEL_PROXY_PORT 8081" is not a NAME=value line; skipping it)",
                  user() + R"(:2: "ROBOT_PORT_LOCALHOST" is not a setting this file takes; )"
                           "skipping it",
                  user() + ":4: QUIBEL_PROXY_PORT is given again; using this line"}));
}

TEST_F(SettingsFile, UnreadableAndOversizedFilesAreReportedAndIgnored) {
    // Turning the user path into a directory makes the read fail.
    fs::create_directories(*files.user);
    // The system file is the port line plus 70 KiB of '#', over the 64 KiB limit. It is ignored
    // whole even though its first line is valid, so the default 14115 applies.
    write(files.system, "QUIBEL_PROXY_PORT=9000\n" + std::string(70 * 1024, '#'));
    EXPECT_EQ(read().port, 14115);
    EXPECT_EQ(diagnostics.lines(),
              (std::vector<std::string>{
                  "Settings file " + user() + " cannot be read: Is a directory; ignoring it",
                  "Settings file " + system() + " is larger than 64 KiB; ignoring it"}));
}

TEST_F(SettingsFile, UserFileFollowsXdgConfigHome) {
    // HOME and XDG_CONFIG_HOME are not in names, so TearDown won't reset them. They are saved here
    // and put back at the end.
    const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    std::optional<std::string> xdg =
        saved_xdg ? std::optional<std::string>{saved_xdg} : std::nullopt;
    std::optional<std::string> home =
        saved_home ? std::optional<std::string>{saved_home} : std::nullopt;

    setenv("HOME", "/home/pupil", 1);
    setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(default_settings_files().user, fs::path{"/srv/config/quibel-proxy/settings.conf"});
    // A relative XDG_CONFIG_HOME is ignored, falling back to HOME/.config, the same as when it is
    // unset.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(default_settings_files().user,
              fs::path{"/home/pupil/.config/quibel-proxy/settings.conf"});
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(default_settings_files().user,
              fs::path{"/home/pupil/.config/quibel-proxy/settings.conf"});
    unsetenv("HOME");
    // With neither HOME nor XDG_CONFIG_HOME set there is no user file, while the system path stays
    // fixed.
    EXPECT_EQ(default_settings_files().user, std::nullopt);
    EXPECT_EQ(default_settings_files().system, fs::path{"/etc/quibel-proxy/settings.conf"});

    if (xdg) setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
    if (home) setenv("HOME", home->c_str(), 1);
}

} // namespace
} // namespace quibel
