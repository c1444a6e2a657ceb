// The records of the adapter registry document: adapters with their runtime arms, composite
// models and their limits. Plain values, safe from any thread; the registry hands out copies.
#pragma once

#include "models/sidecar_runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace palisor::models {

inline constexpr std::uint32_t kRegistrySchemaVersion = 1;
inline constexpr std::uint32_t kServingContract = 9;
inline constexpr std::size_t kMaxGenerations = 2;  // arms one scope may register on one base

// The pin on the exact base artefact an arm was built against: the SHA-256 of the base GGUF
// file, or the pinned MLX revision.
struct BaseIdentity {
  enum class Kind { GgufSha256, MlxRevision };
  Kind kind = Kind::GgufSha256;
  std::string value;
  bool operator==(const BaseIdentity&) const = default;
};

// One downloadable file: its address on the maker's model mirror, digest and exact size.
struct ArtifactRef {
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes = 0;
  bool operator==(const ArtifactRef&) const = default;
};

// The adapter for one runtime.
struct AdapterArm {
  std::string base_model;  // id of a built-in base model
  BaseIdentity base_identity;
  ArtifactRef artifact;
  std::uint32_t artifact_version = 0;  // generation of the artefact; at least 1
  bool operator==(const AdapterArm&) const = default;
};

struct AdapterDef {
  std::string name;  // palisor-adapter:{base tag}-{scope}-v{generation}
  std::string scope;
  std::string base_hf_revision;  // 40 lower-case hex digits; carried, never compared
  std::optional<AdapterArm> gguf;
  std::optional<AdapterArm> mlx;
  std::uint32_t serving_contract = 0;
  bool operator==(const AdapterDef&) const = default;

  // The arm for a runtime: `mlx` for Mlx, `gguf` otherwise.
  const std::optional<AdapterArm>& arm_for(SidecarRuntime runtime) const {
    return runtime == SidecarRuntime::Mlx ? mlx : gguf;
  }
};

// A model of the list that runs a base model with an adapter.
struct CompositeDef {
  std::string name;  // palisor-tuned:{base tag}-{scope}-v{generation}
  std::string adapter;
  SidecarRuntime runtime = SidecarRuntime::LlamaCpp;
  bool operator==(const CompositeDef&) const = default;
};

}  // namespace palisor::models
