// The answer of check_audio_models: which voice models are present in a folder, which the
// platform offers and how much of them is left to download. Reads metadata and one small record;
// keeps nothing between calls and never fails. Any thread.
#pragma once

#include "core/json.hpp"
#include "platform/fs/fs_ops.hpp"
#include "voice/voice_model_catalogue.hpp"

#include <filesystem>
#include <string_view>

namespace palisor::voice {

// VoiceModelStatus: {"whisper","whisper_small_en","sortformer","parakeet","voice_ready",
// "voice_engine","voice_model_id","long_form_ready","all_required_ready","models",
// "download_total_bytes","platform_supported","diarization_supported"} in this order; each
// "models" entry {"id","label","description","size_bytes","ready","role"}.
OrderedJson check_audio_models(const std::filesystem::path& folder, fs::FsOps& files = fs::real_fs(),
                               std::string_view platform = kVoicePlatform,
                               VoiceCatalogue catalogue = voice_model_catalogue());

}  // namespace palisor::voice
