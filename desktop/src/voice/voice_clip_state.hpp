// VoiceClipState: the voice clip being transcribed, an optional record of its WAV path and clip
// number behind one lock. Registered at start-up with no record; written only by the voice clip
// command (voice/voice_clips.hpp), read by nothing. Any thread; the lock is held only for an
// assignment, so it cannot be left half-written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace palisor {

struct VoiceClipRecord {
  std::filesystem::path wav_path;
  std::uint32_t clip_id = 0;
  bool operator==(const VoiceClipRecord&) const = default;
};

struct VoiceClipState {
  static constexpr std::string_view state_name = "VoiceClipState";

  std::mutex mutex;
  std::optional<VoiceClipRecord> current;  // guarded by `mutex`
};

}  // namespace palisor
