// AudioSidecarState: the managed state of long-form transcription: the child of the one
// transcription running, or nothing, under a plain lock held only to read or replace the slot.
// A filled slot means a transcription runs; it is emptied by that transcription's finish or by
// cancel_transcription. Registered empty at start-up; any thread.
#pragma once

#include "platform/process/long_lived_child.hpp"
#include "voice/voice_start.hpp"

#include <memory>
#include <mutex>
#include <string_view>

namespace palisor {

struct AudioSidecarState {
  static constexpr std::string_view state_name = "AudioSidecarState";

  std::mutex mutex;
  std::shared_ptr<process::LongLivedChild> child;

  voice::VoiceSettings settings;  // set before the first transcription
};

}  // namespace palisor
