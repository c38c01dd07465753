// The window's page, embedded at build time, and its Content-Security-Policy.
#pragma once

#include <span>
#include <string_view>

// The page's files and the scripts that go with them, compiled in by embed_assets.
namespace quibel::assets {

struct Asset {
    std::string_view path; // from the page's root, with a leading "/"
    std::string_view mime_type;
    std::string_view bytes;
};

std::span<const Asset> all();

// "default-src 'self'" with the hash of index.html's one inline script admitted.
std::string_view content_security_policy();

// The host bridge, injected before the page's own scripts.
std::string_view bridge_script();

inline const Asset* find(std::string_view path) {
    for (const auto& asset : all())
        if (asset.path == path) return &asset;
    return nullptr;
}

} // namespace quibel::assets
