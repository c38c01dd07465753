// The settings read once at start-up from the environment and the settings files.
#include "app/settings.hpp"

#include "events/errors.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace quibel {

namespace {

// Far more than any real settings file; a larger one is not read at all.
constexpr std::size_t max_file_size = 64 * 1024;

// Only these names are taken from a file; any other name is reported and skipped. The environment
// is consulted only for the names asked for.
constexpr std::string_view known_names[] = {setting::port, setting::allowed_hosts,
                                            setting::allowed_origins, setting::robot_networks};

// A value and where it was read: "" for the environment, "FILE:LINE: " for a file.
struct Source {
    // An empty `where` marks a value from the environment. read_port relies on this.
    std::string where;
    std::string value;
};

using FileValues = std::map<std::string, Source, std::less<>>;

std::string_view trim(std::string_view s) {
    // '\n' is absent because lines are already split on it. '\r' is included, so CRLF files read
    // the same. An all-blank text gives an empty view.
    constexpr std::string_view blanks = " \t\r\v\f";
    auto begin = s.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

// The file's text; nothing when it does not exist or cannot be read (then said so).
std::optional<std::string> read_file(const std::filesystem::path& path) {
    // A diagnostic is written and nothing is returned. Callers then treat the file like an absent
    // one.
    auto cannot_read = [&](int error) {
        write_diagnostic("Settings file " + path.string() + " cannot be read: " +
                         std::strerror(error) + "; ignoring it");
        return std::nullopt;
    };
    // The file is closed on every return path, early ones included.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{platform::open_for_reading(path),
                                                         std::fclose};
    if (!file) {
        // A missing file or a missing directory on the path is silent. Every other open failure is
        // reported.
        if (errno != ENOENT && errno != ENOTDIR) return cannot_read(errno);
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        // errno is cleared before each read, so a read error that sets no errno is reported as
        // EIO.
        errno = 0;
        auto n = std::fread(chunk, 1, sizeof chunk, file.get());
        text.append(chunk, n);
        // The size is checked after each append, so at most one chunk past the limit is read. A
        // file of exactly 64 KiB is accepted.
        if (text.size() > max_file_size) {
            write_diagnostic("Settings file " + path.string() + " is larger than " +
                             std::to_string(max_file_size / 1024) + " KiB; ignoring it");
            return std::nullopt;
        }
        // A short read means end of file or an error. ferror tells the two apart.
        if (n < sizeof chunk) {
            if (std::ferror(file.get())) return cannot_read(errno ? errno : EIO);
            break;
        }
    }
    return text;
}

FileValues read_values(const std::filesystem::path& path) {
    FileValues values;
    auto text = read_file(path);
    if (!text) return values;
    std::string_view rest = *text;
    // Lines are numbered from 1. A last line without '\n' is still read; a final '\n' empties
    // `rest` and ends the loop.
    for (std::size_t number = 1; !rest.empty(); ++number) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // '#' starts a comment anywhere in the line, even inside a value. So a value cannot
        // contain '#'.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        std::string where = path.string() + ":" + std::to_string(number) + ": ";
        // The line is split at the first '=', so the value may itself contain '='.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            write_diagnostic(where + quote_for_diagnostic(line) +
                             " is not a NAME=value line; skipping it");
            continue;
        }
        std::string_view name = trim(line.substr(0, eq));
        if (std::find(std::begin(known_names), std::end(known_names), name) ==
            std::end(known_names)) {
            write_diagnostic(where + quote_for_diagnostic(name) +
                             " is not a setting this file takes; skipping it");
            continue;
        }
        // A repeated name is reported, and the later line wins.
        if (values.contains(name))
            write_diagnostic(where + std::string{name} + " is given again; using this line");
        values.insert_or_assign(std::string{name},
                                Source{std::move(where), std::string{trim(line.substr(eq + 1))}});
    }
    return values;
}

class Layers {
public:
    explicit Layers(const SettingsFiles& files) {
        // The user file is optional. The system file is always tried.
        if (files.user) user_ = read_values(*files.user);
        system_ = read_values(files.system);
    }

    // Every value given for `name`, the one that wins first.
    std::vector<Source> all(std::string_view name) const {
        std::vector<Source> out;
        // The order here is the order of precedence: environment, then user file, then system
        // file. For example, PORT set in the environment hides both files' values.
        if (const char* raw = std::getenv(std::string{name}.c_str())) out.push_back({"", raw});
        for (const auto* file : {&user_, &system_})
            if (auto it = file->find(name); it != file->end()) out.push_back(it->second);
        return out;
    }

private:
    FileValues user_;
    FileValues system_;
};

std::uint16_t read_port(const Layers& layers, std::uint16_t fallback) {
    std::vector<Source> invalid;
    std::uint16_t port = fallback;
    // The first valid value wins; lower layers are not examined. For example, an environment value
    // "abc" with "8081" in the user file gives 8081. The environment value is reported with "using
    // 8081".
    for (auto& source : layers.all(setting::port)) {
        // A value that is not Unicode counts as not set.
        if (source.where.empty() && !is_valid_utf8(source.value)) continue;
        if (auto valid = parse_u16(trim_unicode_space(source.value))) {
            port = *valid;
            break;
        }
        invalid.push_back(std::move(source));
    }
    // Invalid values are reported after the loop, so each message can name the port finally
    // chosen.
    for (auto& source : invalid)
        write_diagnostic(source.where + std::string{setting::port} + "=" +
                         quote_for_diagnostic(source.value) + " is not a valid u16; using " +
                         std::to_string(port));
    return port;
}

// The entries of the winning value of a list; nothing when it is unset or empty. Invalid
// entries are reported and skipped; when none is valid the list is empty, and says so.
template <class Parse>
auto read_list(const Layers& layers, std::string_view name, std::string_view what,
               std::string_view when_none, Parse parse)
    -> std::optional<std::vector<typename decltype(parse(std::string_view{}))::value_type>> {
    using Entry = typename decltype(parse(std::string_view{}))::value_type;
    auto sources = layers.all(name);
    if (sources.empty()) return std::nullopt;
    const Source& source = sources.front();
    std::string read = source.where + std::string{name} + "=" + quote_for_diagnostic(source.value);
    std::vector<Entry> entries;
    bool any = false;
    std::string_view rest = source.value;
    while (true) {
        // Entries are split on ','. Blank entries such as the middle of "a,,b" are skipped
        // silently.
        auto comma = rest.find(',');
        std::string_view text = trim(rest.substr(0, comma));
        if (!text.empty()) {
            any = true;
            // Only the winning layer's value is read. A lower layer is not consulted even when
            // every entry here is invalid.
            if (auto entry = parse(text))
                entries.push_back(std::move(*entry));
            else
                write_diagnostic(read + ": " + quote_for_diagnostic(text) + " is not a valid " +
                                 std::string{what} + "; skipping it");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    if (entries.empty())
        write_diagnostic(read + " has no valid " + std::string{what} + "; " +
                         std::string{when_none});
    return entries;
}

} // namespace

SettingsFiles default_settings_files() {
    // The system file path is fixed. The user path below is added only when the environment names
    // a base directory.
    SettingsFiles files{std::nullopt, "/etc/quibel-proxy/settings.conf"};
    auto set = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        // An empty variable counts as unset.
        return value && *value ? value : nullptr;
    };
    // A relative XDG_CONFIG_HOME is not valid and is ignored.
    // Joined as text, not with path's operator/, whose separator on Windows is \ and would
    // make the names in diagnostics differ from what the user set.
    if (const char* config = set("XDG_CONFIG_HOME"); config && config[0] == '/')
        files.user = std::string{config} + "/quibel-proxy/settings.conf";
    else if (const char* home = set("HOME"))
        files.user = std::string{home} + "/.config/quibel-proxy/settings.conf";
    return files;
}

Settings read_settings(const SettingsFiles& files, std::uint16_t default_port) {
    Layers layers{files};
    Settings settings;
    // read_port checks every layer itself; the list readers that follow read only the first layer
    // that sets each name.
    settings.port = read_port(layers, default_port);
    auto hosts =
        read_list(layers, setting::allowed_hosts, "host name", "adding none", parse_host_name);
    auto origins =
        read_list(layers, setting::allowed_origins, "origin", "admitting no origin", parse_origin);
    auto networks = read_list(layers, setting::robot_networks, "network",
                              "allowing no robot address", parse_network);
    // A missing host list becomes empty, leaving only the built-in names. Missing origin or
    // network lists stay absent, which admits everything. An all-invalid value instead gives an
    // empty list, which admits nothing.
    settings.lockdown = Lockdown{hosts.value_or(std::vector<std::string>{}), std::move(origins),
                                 std::move(networks)};
    return settings;
}

} // namespace quibel
