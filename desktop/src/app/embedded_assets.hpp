// The pages of web/ as the embedded asset table, written by the build (tools/asset_table).
#pragma once

#include "platform/shell/asset_table.hpp"

namespace palisor::app {

const shell::AssetTable& embedded_assets();

}  // namespace palisor::app
