// The AAC reader module, "palisor-aac-reader.so": the FFmpeg side of voice clip decoding (see
// aac_reader.hpp). The program loads it on the first clip it decodes (voice/aac_reader_module);
// its one exported symbol is the entry.
#include "voice/aac_reader_module.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

namespace palisor::voice {
namespace {

constexpr int kReadAheadBytes = 64 * 1024;
// FFmpeg matches this list against each demuxer's own names; the MP4 demuxer is registered under
// several, "mov" among them.
constexpr const char* kFormats = "aac,mov";
constexpr const char* kCodecs = "aac";
// The name the reader is opened with: only its extension counts, as a hint for the probe.
constexpr const char* kHintName = "clip.aac";

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return fmt::format("error {}", code);
  return text;
}

// FFmpeg's own log lines would repeat what the error texts say, on this program's standard error.
void quiet_ffmpeg_log() {
  // The log level is global to FFmpeg, so one call covers every reader, and call_once settles
  // several threads opening their first clip together.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The clip bytes as the reader's only input.
struct MemoryInput {
  // Not owned: the bytes must outlive the reader. Both callbacks keep position between 0 and
  // bytes.size(), so the subtraction in read cannot wrap.
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;

  static int read(void* opaque, std::uint8_t* buffer, int size) {
    auto* input = static_cast<MemoryInput*>(opaque);
    const std::size_t left = input->bytes.size() - input->position;
    // FFmpeg expects AVERROR_EOF at the end of the input, not a count of 0.
    if (left == 0) return AVERROR_EOF;
    // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
    // count.
    const std::size_t count = std::min(left, static_cast<std::size_t>(std::max(size, 0)));
    std::copy_n(input->bytes.data() + input->position, count, buffer);
    input->position += count;
    return static_cast<int>(count);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* input = static_cast<MemoryInput*>(opaque);
    const auto size = static_cast<std::int64_t>(input->bytes.size());
    // With AVSEEK_SIZE FFmpeg only asks for the length, so the position must not move.
    if ((whence & AVSEEK_SIZE) != 0) return size;
    std::int64_t base = 0;
    // AVSEEK_FORCE is a flag that may be combined with the origin and has to be masked off before
    // the comparison.
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = static_cast<std::int64_t>(input->position); break;
      case SEEK_END: base = size; break;
      default: return AVERROR(EINVAL);
    }
    // Compares without adding first, so an extreme offset cannot overflow. With 100 bytes and
    // position 40, SEEK_CUR accepts -40 to 60; 60 lands on the end, where the next read reports
    // EOF.
    if (offset > size - base || offset < -base) return AVERROR(EINVAL);
    input->position = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
};

// Every open the demuxers ask for beyond the clip itself (MP4 data references, playlists).
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// FFmpeg's open calls replace the dictionary with the options they did not use, so whatever is
// left is freed here on success and failure alike.
struct Dictionary {
  AVDictionary* entries = nullptr;
  ~Dictionary() { av_dict_free(&entries); }
};

// Demuxes and decodes one clip. open() must succeed once before next() is called. The object must
// stay at its address, because the I/O context holds a pointer to input_; deleting the copies also
// rules out moves.
class AacReader final : public ClipPacketSource {
 public:
  explicit AacReader(std::span<const std::uint8_t> bytes) : input_{bytes} {}
  AacReader(const AacReader&) = delete;
  AacReader& operator=(const AacReader&) = delete;

  // Also runs after an open() that stopped halfway: the FFmpeg free functions used here accept
  // null members. The demuxer is closed before the I/O context it reads through, and since that
  // context is custom, closing the demuxer does not free it.
  ~AacReader() override {
    swr_free(&converter_);
    av_channel_layout_uninit(&converter_layout_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
    // The buffer is freed through the context, not through the pointer first allocated, because
    // FFmpeg may have replaced it in the meantime.
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
  }

  std::expected<void, std::string> open() {
    // Must come from av_malloc, since FFmpeg may free or reallocate the buffer itself.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kReadAheadBytes));
    if (buffer == nullptr) return probe_failure(AVERROR(ENOMEM));
    io_ = avio_alloc_context(buffer, kReadAheadBytes, 0, &input_, &MemoryInput::read, nullptr, &MemoryInput::seek);
    // Until the context exists nothing else owns the buffer, so the destructor could not release
    // it.
    if (io_ == nullptr) {
      av_free(buffer);
      return probe_failure(AVERROR(ENOMEM));
    }
    format_ = avformat_alloc_context();
    if (format_ == nullptr) return probe_failure(AVERROR(ENOMEM));
    // The input, the custom I/O flag and the open hook must be in place before
    // avformat_open_input, which already reads from the clip.
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->io_open = &refuse_open;
    Dictionary options;
    av_dict_set(&options.entries, "format_whitelist", kFormats, 0);
    // Probing the streams can open decoders too, so the codec list is set here as well as on the
    // decoder below.
    av_dict_set(&options.entries, "codec_whitelist", kCodecs, 0);
    // avformat_open_input frees the context when it fails.
    if (int opened = avformat_open_input(&format_, kHintName, nullptr, &options.entries); opened < 0) {
      return probe_failure(opened);
    }
    // Reads some packets to complete the stream parameters; FFmpeg queues them, so av_read_frame
    // still delivers them later.
    if (int found = avformat_find_stream_info(format_, nullptr); found < 0) return probe_failure(found);

    stream_ = default_audio_track();
    if (stream_ < 0) return std::unexpected(std::string("AAC stream has no default track"));

    const AVCodecParameters* parameters = format_->streams[stream_]->codecpar;
    // The lookup is by the track's codec, whatever it is. A track in another codec may find a
    // decoder here and is then refused by the whitelist in avcodec_open2.
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) {
      return std::unexpected(
          fmt::format("AAC decoder init failed: no decoder for codec {}", avcodec_get_name(parameters->codec_id)));
    }
    decoder_ = avcodec_alloc_context3(codec);
    if (decoder_ == nullptr) return init_failure(AVERROR(ENOMEM));
    // Also copies the codec's extra data, which AAC in MP4 needs because its packets carry no
    // header of their own.
    if (int copied = avcodec_parameters_to_context(decoder_, parameters); copied < 0) return init_failure(copied);
    Dictionary decoder_options;
    av_dict_set(&decoder_options.entries, "codec_whitelist", kCodecs, 0);
    if (int opened = avcodec_open2(decoder_, codec, &decoder_options.entries); opened < 0) return init_failure(opened);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) return init_failure(AVERROR(ENOMEM));
    return {};
  }

  // Reads at most one packet per call and returns every frame the decoder yields for it. Decoded
  // with no buffers is a valid answer: the decoder may need more input first.
  Packet next() override {
    using Kind = Packet::Kind;
    Packet out;
    // Releases the previous call's packet, whichever way that call returned; av_read_frame would
    // overwrite the reference and leak it.
    av_packet_unref(packet_);
    if (int read = av_read_frame(format_, packet_); read < 0) {
      if (read == AVERROR_EOF) return {Kind::End, {}, {}};
      return {Kind::ReadFailed, av_error_text(read), {}};
    }
    // Reported to the caller instead of being skipped in a loop here.
    if (packet_->stream_index != stream_) return {Kind::OtherTrack, {}, {}};
    if (int sent = avcodec_send_packet(decoder_, packet_); sent < 0) return failed(sent);
    std::size_t used = 0;
    while (true) {
      const int received = avcodec_receive_frame(decoder_, frame_);
      // EAGAIN means the decoder wants the next packet. Draining up to that point leaves it ready
      // to accept one on the next call.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
      if (received < 0) return failed(received);
      auto converted = convert(used);
      // The samples have been copied out by now, so the frame is released before the result is
      // tested, on failure too.
      av_frame_unref(frame_);
      if (!converted) return {Kind::DecodeFailed, std::move(converted.error()), {}};
      out.buffers.push_back(*converted);
      ++used;
    }
    out.kind = Kind::Decoded;
    return out;
  }

 private:
  static std::unexpected<std::string> probe_failure(int code) {
    return std::unexpected("AAC probe failed: " + av_error_text(code));
  }
  static std::unexpected<std::string> init_failure(int code) {
    return std::unexpected("AAC decoder init failed: " + av_error_text(code));
  }
  // Keeps damaged data apart from other decoder errors, so the caller can tell a bad packet from a
  // failing decoder.
  static Packet failed(int code) {
    if (code == AVERROR_INVALIDDATA) return {Packet::Kind::Corrupt, av_error_text(code), {}};
    return {Packet::Kind::DecodeFailed, av_error_text(code), {}};
  }

  // The audio track marked as the default one, else the first audio track; -1 when there is none.
  int default_audio_track() const {
    // Remembers the first audio track as the fallback. With video, audio and default audio the
    // answer is 2; without the default mark it is 1.
    int first = -1;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* stream = format_->streams[i];
      if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      if ((stream->disposition & AV_DISPOSITION_DEFAULT) != 0) return static_cast<int>(i);
      if (first < 0) first = static_cast<int>(i);
    }
    return first;
  }

  // The frame in hand as interleaved float samples in the `slot`-th sample buffer; the converter
  // is made again whenever the frame's format differs from the one it was made for.
  std::expected<ClipBuffer, std::string> convert(std::size_t slot) {
    const int channels = frame_->ch_layout.nb_channels;
    // ClipBuffer takes the channel count as 16 bits, so a larger one is refused rather than cut
    // off by the cast below.
    if (channels <= 0 || channels > std::numeric_limits<std::uint16_t>::max() || frame_->sample_rate <= 0) {
      return std::unexpected(std::string("decoded audio has no channels or sample rate"));
    }
    const bool same = converter_ != nullptr && converter_rate_ == frame_->sample_rate &&
                      converter_format_ == frame_->format &&
                      av_channel_layout_compare(&converter_layout_, &frame_->ch_layout) == 0;
    if (!same) {
      // From here until a new converter is ready converter_ is null, so after a failure the next
      // frame cannot match the old settings and builds a new one.
      swr_free(&converter_);
      av_channel_layout_uninit(&converter_layout_);
      if (int copied = av_channel_layout_copy(&converter_layout_, &frame_->ch_layout); copied < 0) {
        return std::unexpected(av_error_text(copied));
      }
      // Layout and rate are the same on both sides: only the sample format and the interleaving
      // change, with no resampling.
      int made = swr_alloc_set_opts2(&converter_, &frame_->ch_layout, AV_SAMPLE_FMT_FLT, frame_->sample_rate,
                                     &frame_->ch_layout, static_cast<AVSampleFormat>(frame_->format),
                                     frame_->sample_rate, 0, nullptr);
      if (made >= 0) made = swr_init(converter_);
      if (made < 0) {
        swr_free(&converter_);
        return std::unexpected(av_error_text(made));
      }
      converter_rate_ = frame_->sample_rate;
      converter_format_ = frame_->format;
    }
    // Each frame of a packet gets its own slot, so a later frame does not overwrite an earlier
    // one's samples. The next packet starts again at slot 0 and reuses the storage.
    if (samples_.size() <= slot) samples_.resize(slot + 1);
    std::vector<float>& samples = samples_[slot];
    // nb_samples counts per channel: 1024 samples in stereo need 2048 floats.
    samples.resize(static_cast<std::size_t>(frame_->nb_samples) * static_cast<std::size_t>(channels));
    // Interleaved output has a single plane, so one pointer is enough where planar output would
    // need one per channel.
    auto* target = reinterpret_cast<std::uint8_t*>(samples.data());
    const int frames = swr_convert(converter_, &target, frame_->nb_samples,
                                   const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
    if (frames < 0) return std::unexpected(av_error_text(frames));
    // Trims to what was actually written; the returned count is per channel too.
    samples.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
    return ClipBuffer{static_cast<std::uint16_t>(channels), static_cast<std::uint32_t>(frame_->sample_rate), samples};
  }

  MemoryInput input_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  int stream_ = -1;
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* converter_ = nullptr;
  // Zero-initialised so that av_channel_layout_uninit is valid even if no frame was ever
  // converted.
  AVChannelLayout converter_layout_{};
  int converter_rate_ = 0;
  int converter_format_ = -1;
  std::vector<std::vector<float>> samples_;  // one sample buffer per buffer of the current packet
};

}  // namespace

// If open() fails, destroying the reader releases whatever had been set up, and only the error
// text leaves.
std::expected<std::unique_ptr<ClipPacketSource>, std::string> open_ffmpeg_aac_reader(std::span<const std::uint8_t> bytes) {
  quiet_ffmpeg_log();
  auto reader = std::make_unique<AacReader>(bytes);
  if (auto opened = reader->open(); !opened) return std::unexpected(std::move(opened.error()));
  return reader;
}

}  // namespace palisor::voice

// A const object at namespace scope would otherwise have internal linkage. This declaration makes
// it external, with an unmangled name and default visibility, so the loader can find it by
// kAacReaderEntrySymbol.
extern "C" __attribute__((visibility("default"))) const palisor::voice::AacReaderEntry palisor_aac_reader_entry;
// The build text includes the compiler's version: the entry passes C++ library types between
// module and program, which both sides must lay out alike.
const palisor::voice::AacReaderEntry palisor_aac_reader_entry{palisor::voice::kAacReaderModuleBuild,
                                                              &palisor::voice::open_ffmpeg_aac_reader};
