// The built-in catalogue of voice models that the voice program uses, and which of them a
// platform is offered. The catalogue is constant after its first use; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::voice {

// One file of a voice model.
struct VoiceModelArtifact {
  std::string url;         // primary source: ".../resolve/<revision>/<file name>" on the public model host
  std::string mirror_url;  // the same file on the maker's mirror: "/voice/" + filename
  std::string filename;    // relative to the voice-models folder, "/" separated
  std::string sha256;      // 64 lower-case hex digits
  std::uint64_t size_bytes = 0;
};

struct VoiceModelSpec {
  std::optional<std::string> export_dir;  // set for a model that is a folder of files
  std::string id;
  std::string label;
  std::string description;
  std::string role;      // "long_form", "voice_notes" or "diarization"
  std::string revision;  // the pinned revision of the primary sources
  std::vector<VoiceModelArtifact> artifacts;  // in download order
  bool windows = false;
  bool macos = false;

  // The sum of the files' sizes.
  std::uint64_t size_bytes() const;
};

using VoiceCatalogue = std::span<const VoiceModelSpec>;

// The platform name this build passes: the voice programs here are those of the Windows builds,
// so it is offered the Windows set.
inline constexpr std::string_view kVoicePlatform = "linux";

// The four built-in entries, in their fixed order (or those a test program installed).
VoiceCatalogue voice_model_catalogue();

// Replaces the built-in entries before the catalogue's first use (test programs built from the
// library: a model host of their own); answers false, changing nothing, once it has been used.
bool install_voice_model_catalogue(std::vector<VoiceModelSpec> entries);

// The entry whose id equals `id` exactly, or null.
const VoiceModelSpec* find_voice_model(std::string_view id, VoiceCatalogue catalogue = voice_model_catalogue());

// "windows" and this build's platform: the Windows flag; "macos": the macOS flag; any other name
// (case-sensitive): false.
bool supports_platform(const VoiceModelSpec& entry, std::string_view platform);

// The entries the platform supports, in catalogue order.
std::vector<const VoiceModelSpec*> voice_models_for_platform(std::string_view platform,
                                                             VoiceCatalogue catalogue = voice_model_catalogue());

// The last "/"-separated component of a file name; empty when there is none.
std::string_view artifact_file_name(std::string_view filename);

}  // namespace palisor::voice
