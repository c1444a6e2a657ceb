// The adapter registry document compiled into the program (desktop/registry/adapter_registry.json,
// embedded whole at build time) and the path it was built from. Constant data, any thread.
#pragma once

#include <string_view>

namespace palisor::models {

// The document's bytes as the source tree holds them.
std::string_view embedded_registry_text();
// The document's build path, with forward slashes: "{desktop source folder}/registry/adapter_registry.json".
std::string_view registry_source_path();

}  // namespace palisor::models
