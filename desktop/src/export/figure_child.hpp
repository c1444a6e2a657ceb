// One figure drawn by the figure drawing program ("palisor-figure-render", beside the program) in
// a child process, bounded by what it really uses: its resident memory, sampled every few
// milliseconds while it draws (killed once it passes the bound), its processor time and its wall
// time; a wide address-space limit only stops a runaway. It is the process the kernel ends first
// when the system runs short of memory. The SVG goes in on its standard input, the faces as sealed
// in-memory files passed by descriptor, and the file comes back on its standard output, so nothing
// passes through a shared path. A child that passes a bound, finds no memory or crashes gives one
// refusal that says nothing was written and what stopped it; what librsvg says failed for the
// drawing's size is refused in its words, and a filter primitive in error at any size is drawn as
// librsvg draws it and logged as a warning. Each child draws one figure; the next one is started
// after each drawing and kept ready, its module loaded before its figure comes. A ready child
// that cannot take the figure (ended, stopped, not ready, or not reading it) is killed, reaped and
// replaced by a fresh one, which draws the figure. The child dies with the program. Blocks its
// calling thread until the child has ended; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

// The bounds of one drawing. The child's resident memory is the measure: with the answer held by
// the program while the child ends (kFigureAnswerLimit twice over as it grows) the two stay within
// 1 GiB above the program's idle. Its address space may be four times that, a backstop against a
// runaway that reserves far more than it touches.
inline constexpr std::uint64_t kFigureChildResidentLimit = std::uint64_t{768} << 20;
inline constexpr std::uint64_t kFigureChildAddressSpace = 4 * kFigureChildResidentLimit;
inline constexpr std::chrono::milliseconds kFigureChildSampling{4};
inline constexpr std::uint32_t kFigureChildCpuSeconds = 60;
inline constexpr std::chrono::seconds kFigureChildWallTime{120};
inline constexpr std::size_t kFigureAnswerLimit = std::size_t{96} << 20;
// Under memory pressure the kernel ends the drawing child first, never the program.
inline constexpr int kFigureChildOomScoreAdj = 1000;
// How long the ready child may take to say it is ready when a figure comes (it loads its module
// in some 50 ms), and then to begin reading the figure (it waits in its read): past either, the
// figure goes to a fresh child.
inline constexpr std::chrono::milliseconds kFigureChildReadyWait{2000};
inline constexpr std::chrono::milliseconds kFigureChildTakeLimit{1000};

struct FigureChildLimits {
  std::uint64_t resident = kFigureChildResidentLimit;
  std::chrono::milliseconds sampling = kFigureChildSampling;  // how often the resident set is read
  std::uint64_t address_space = kFigureChildAddressSpace;
  std::uint32_t cpu_seconds = kFigureChildCpuSeconds;
  std::chrono::milliseconds wall_time = kFigureChildWallTime;
  std::size_t answer_limit = kFigureAnswerLimit;
  std::filesystem::path program = {};  // empty: the drawing program beside the running program
  // Whether the next drawing's child is started after this one and kept ready: by default for
  // the drawing program beside the running program alone (a test's stand-in may ask for it).
  std::optional<bool> keep_ready = std::nullopt;
};

// What the child used, for measurements and the log.
struct FigureChildUsage {
  std::uint64_t peak_resident_bytes = 0;  // its largest resident set, also when it was stopped
  bool stopped_at_resident_limit = false;
  std::chrono::microseconds cpu_time{0};
  long child_id = 0;  // the drawing child's process id
};

// One drawing: a PNG of `width` x `height` pixels (drawn in tiles above `tile_side`) or a PDF.
struct FigureChildJob {
  std::string_view svg;
  bool png = true;
  double width_pt = 0;
  double height_pt = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tile_side = 0;
  std::span<const int> font_descriptors = {};  // the three faces in their loading order
  // The figure as the request gave it, read only to place a filter primitive librsvg names.
  std::string_view figure = {};
};

// The file's bytes, or the one message text: the renderer's own, or a refusal of the child's end.
std::expected<std::vector<std::uint8_t>, std::string> render_in_child(const FigureChildJob& job,
                                                                      const FigureChildLimits& limits,
                                                                      FigureChildUsage* usage = nullptr);

}  // namespace palisor::exports
