// VoiceSidecarState: the managed state of the resident voice program used for dictation and voice
// clips. Four shared parts: the stdin slot (the sender of the child's line queue; the program runs
// exactly when it holds one), the response fence (one exchange at a time, in the order asked,
// holding the receiver of the child's reply queue), the child slot and the start function, set
// once. The plain locks are taken one at a time, only to read or replace a slot, never across a
// wait; the fence is taken first and held for a whole exchange. Registered empty at start-up.
#pragma once

#include "platform/process/long_lived_child.hpp"
#include "voice/response_fence.hpp"
#include "voice/voice_start.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace palisor {

struct VoiceSidecarState {
  static constexpr std::string_view state_name = "VoiceSidecarState";

  std::mutex stdin_mutex;
  std::optional<voice::LineQueue::Sender> stdin;  // lines with their line feed

  voice::ResponseFence fence;

  std::mutex child_mutex;
  std::unique_ptr<process::LongLivedChild> child;

  voice::VoiceStartFunction start = voice::voice_sidecar_starter;
  voice::VoiceSettings settings;  // set before the first start
};

}  // namespace palisor
