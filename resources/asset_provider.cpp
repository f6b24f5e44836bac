/*
 * Wraps the embedded file table in a callable that captures the assets by reference and yields
 * nothing when lookup or decompression fails.
 */
#include "resources/asset_provider.h"

namespace resources {

shell::AssetProvider asset_provider(const EmbeddedAssets& assets) {
    return [&assets](std::string_view path) -> std::optional<shell::Asset> {
        auto bytes = assets.get(path);
        if (!bytes) return std::nullopt;
        return shell::Asset{std::move(*bytes), std::string(assets.mime(path).value_or("application/octet-stream"))};
    };
}

} // namespace resources
