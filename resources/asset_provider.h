// The embedded front-end files as the shell's built-in scheme serves them.
#pragma once

#include "shell/application.h"
#include "resources/assets.h"

namespace resources {

// Serves `assets` (which must outlive the provider) with their MIME types; unknown paths
// give nothing.
shell::AssetProvider asset_provider(const EmbeddedAssets& assets = embedded_assets());

} // namespace resources
