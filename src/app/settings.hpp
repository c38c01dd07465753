// The settings read once at start-up: from the environment, the user's settings file and
// the system's, in that order of precedence.
#pragma once

#include "app/lockdown.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quibel {

namespace setting {
inline constexpr std::string_view port = "QUIBEL_PROXY_PORT";
inline constexpr std::string_view allowed_hosts = "QUIBEL_PROXY_ALLOWED_HOSTS";
inline constexpr std::string_view allowed_origins = "QUIBEL_PROXY_ALLOWED_ORIGINS";
inline constexpr std::string_view robot_networks = "QUIBEL_PROXY_ROBOT_NETWORKS";
} // namespace setting

struct SettingsFiles {
    std::optional<std::filesystem::path> user; // none without XDG_CONFIG_HOME or HOME
    std::filesystem::path system;
};

// $XDG_CONFIG_HOME/quibel-proxy/settings.conf (else ~/.config/...), and
// /etc/quibel-proxy/settings.conf.
SettingsFiles default_settings_files();

struct Settings {
    std::uint16_t port = 0;
    Lockdown lockdown;
};

// Reads the environment and both files (each optional). Invalid entries are reported on
// stderr, one line each, and skipped.
Settings read_settings(const SettingsFiles& files, std::uint16_t default_port);

} // namespace quibel
