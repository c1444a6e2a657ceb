#include "export/figure_child.hpp"

#include "export/figure_primitive_place.hpp"
#include "export/figure_render_protocol.hpp"
#include "core/logging.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/process/child_process.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace palisor::exports {
namespace {

// How a refusal names the request, and what it advises.
struct Wording {
  std::string subject;  // "requested PNG export is 100x100px"
  std::string size;     // "100 × 100 px"
  std::string_view advice;
};

Wording wording_of(const FigureChildJob& job) {
  if (job.png) {
    return {fmt::format("requested PNG export is {}x{}px", job.width, job.height),
            fmt::format("{} × {} px", job.width, job.height), "reduce dpi or figure size"};
  }
  return {fmt::format("requested PDF export is {}x{}pt", job.width_pt, job.height_pt),
          fmt::format("{} × {} pt", job.width_pt, job.height_pt), "reduce the figure size"};
}

// A filter primitive that returned an error, from the child's line of librsvg's log
// ("feImage returned an error: Rendering error: rendering error: InvalidSize)"), named where the
// figure places it, with librsvg's reason. librsvg leaves such a primitive's result empty where a
// browser draws it (a reference to a result no primitive names is read as no reference).
std::string primitive_refusal(const Wording& words, const FigureChildJob& job, std::string_view line) {
  constexpr std::string_view kError = " returned an error: ";
  const std::size_t error_at = line.find(kError);
  // The name as the log writes it: the element's, and " id=…" where the primitive's reference failed.
  const std::string_view named = error_at == std::string_view::npos ? std::string_view() : line.substr(0, error_at);
  const std::string_view element = named.substr(0, named.find(' '));
  std::string_view reason = error_at == std::string_view::npos ? line : line.substr(error_at + kError.size());
  if (reason.ends_with(')')) reason.remove_suffix(1);
  const std::string subject = element.empty() ? std::string("a filter primitive of the figure")
                                              : filter_primitive_subject(job.figure, element);
  // A surface librsvg or cairo could not make is the drawing's size; any other reason is the
  // figure's markup ("invalid value of the `in` attribute"), whatever the size.
  constexpr std::array<std::string_view, 3> kSurfaceReasons = {"Rendering error: ", "Cairo error: ",
                                                               "invalid status of the input surface"};
  const bool of_the_size = std::any_of(kSurfaceReasons.begin(), kSurfaceReasons.end(),
                                       [&](std::string_view sign) { return reason.starts_with(sign); });
  if (!of_the_size) return fmt::format("{} cannot be drawn: {}; nothing was written", subject, reason);
  return fmt::format("{} could not be drawn at {}: {}; nothing was written; {}", subject, words.size, reason,
                     words.advice);
}

// The child passed its resident bound and was stopped.
std::string memory_refusal(const Wording& words, const FigureChildLimits& limits) {
  return fmt::format("{} and needs more than the {} MiB of memory that drawing a figure may take; nothing was written; {}",
                     words.subject, limits.resident >> 20, words.advice);
}

// An allocation of the child found no memory: what it asked for passed its address-space bound,
// however little of it was resident.
std::string address_space_refusal(const Wording& words, const FigureChildLimits& limits) {
  return fmt::format(
      "{} and needs more than the {} MiB of address space that drawing a figure may reserve; nothing was written; {}",
      words.subject, limits.address_space >> 20, words.advice);
}

std::string time_refusal(const Wording& words, const FigureChildLimits& limits) {
  return fmt::format(
      "{} and takes longer than drawing a figure may ({} s of processor time, {} s in all); nothing was written; {}",
      words.subject, limits.cpu_seconds,
      std::chrono::duration_cast<std::chrono::seconds>(limits.wall_time).count(), words.advice);
}

// Whether what the child wrote on standard error says an allocation failed: Rust's allocator
// (librsvg), GLib's and the C++ runtime's each end the process with their own line.
bool reports_allocation_failure(std::string_view text) {
  constexpr std::array<std::string_view, 4> kSigns = {"memory allocation of", "failed to allocate", "std::bad_alloc",
                                                      "out of memory"};
  for (std::string_view sign : kSigns) {
    if (text.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

std::string ending_text(const process::ChildOutcome& outcome) {
  if (outcome.ending == process::ChildOutcome::Ending::Signalled) {
    const char* name = ::sigdescr_np(outcome.signal);
    return fmt::format("signal {}, {}", outcome.signal, name != nullptr ? name : "unknown");
  }
  return fmt::format("exit status {}", outcome.exit_status);
}

std::filesystem::path drawing_program(const FigureChildLimits& limits) {
  if (!limits.program.empty()) return limits.program;
  auto running = fs::real_fs().read_link("/proc/self/exe");
  if (!running) return {};
  return running->parent_path() / kFigureRenderProgramName;
}

// Why the drawing program cannot be started, said before a start is tried: a missing program, or
// one that is not an executable file, would otherwise only show as the start's system error.
std::optional<std::string> missing_program(const std::filesystem::path& program) {
  auto meta = fs::real_fs().metadata(program);
  if (!meta && meta.error().error_number() == ENOENT) {
    return fmt::format("svg parse: the figure drawing program {} is missing; nothing was written", program.string());
  }
  if (meta && (meta->type != fs::FileType::Regular || (meta->mode & 0111u) == 0)) {
    return fmt::format("svg parse: the figure drawing program {} is not an executable file; nothing was written",
                       program.string());
  }
  return std::nullopt;
}

// The request that starts a drawing child: everything but its figure, which goes in on its
// standard input once there is one.
process::ChildRequest start_request(const std::filesystem::path& program, const FigureChildJob& job,
                                    const FigureChildLimits& limits) {
  process::ChildRequest request;
  request.program = program;
  request.args = {kFigureRenderProtocol};
  request.input = std::string_view();
  request.output_limit = limits.answer_limit;
  request.passed_fds.assign(job.font_descriptors.begin(), job.font_descriptors.end());
  request.limits.address_space_bytes = limits.address_space;
  request.limits.cpu_seconds = limits.cpu_seconds;
  request.limits.resident_bytes = limits.resident;
  request.limits.resident_sampling = limits.sampling;
  request.limits.oom_score_adj = kFigureChildOomScoreAdj;
  return request;
}

// Whether a child started by one request may draw for another.
bool same_start(const process::ChildRequest& a, const process::ChildRequest& b) {
  return a.program == b.program && a.args == b.args && a.output_limit == b.output_limit &&
         a.passed_fds == b.passed_fds && a.limits.address_space_bytes == b.limits.address_space_bytes &&
         a.limits.cpu_seconds == b.limits.cpu_seconds && a.limits.resident_bytes == b.limits.resident_bytes &&
         a.limits.resident_sampling == b.limits.resident_sampling && a.limits.oom_score_adj == b.limits.oom_score_adj;
}

// The drawing child kept ready for the next drawing: a fresh child started after a drawing with the
// same bounds and faces, which loads its module and reads fontconfig's configuration while no
// figure waits for it. It draws one figure and ends, as every drawing child does, so its bounds
// are what it uses for that one drawing. It is listed with every child the program runs, so the
// program's end kills it; held for the program's life and never destroyed (the children's list
// may be gone by then), and a child left waiting ends at its input's end when the program goes.
class ReadyDrawingChild {
 public:
  static ReadyDrawingChild& get() {
    static auto* ready = new ReadyDrawingChild;
    return *ready;
  }

  // The child started by a request like `request`, if one is ready and has not ended; one started
  // by another request is ended.
  std::optional<process::StartedChild> take(const process::ChildRequest& request) {
    std::optional<process::StartedChild> child;
    bool same = false;
    {
      std::lock_guard lock(mutex_);
      child.swap(child_);
      same = child && same_start(started_by_, request);
    }
    if (child && (!same || child->has_ended())) child.reset();
    return child;
  }

  // Starts the next child for `request` unless one is ready.
  void refill(const process::ChildRequest& request) {
    {
      std::lock_guard lock(mutex_);
      if (child_) return;
    }
    auto started = process::start_child(request);
    if (!started) return;  // the next drawing starts its own, and says why it cannot
    std::lock_guard lock(mutex_);
    if (child_) return;  // another drawing's ended first: this one is ended
    child_.emplace(std::move(*started));
    started_by_ = request;
  }

 private:
  std::mutex mutex_;
  std::optional<process::StartedChild> child_;
  process::ChildRequest started_by_;
};

// The request's line on the child's standard input (figure_render_protocol.hpp).
std::string request_line(const FigureChildJob& job) {
  if (job.png) return fmt::format("png {} {} {} {} {}\n", job.width_pt, job.height_pt, job.width, job.height, job.tile_side);
  return fmt::format("pdf {} {}\n", job.width_pt, job.height_pt);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> render_in_child(const FigureChildJob& job,
                                                                      const FigureChildLimits& limits,
                                                                      FigureChildUsage* usage) {
  const std::filesystem::path program = drawing_program(limits);
  if (program.empty()) return std::unexpected(std::string("svg parse: the running program cannot be found"));
  if (auto missing = missing_program(program)) return std::unexpected(std::move(*missing));
  const process::ChildRequest request = start_request(program, job, limits);
  // The drawing program beside the program is kept ready; another one (a test's) is started when
  // its drawing comes.
  const bool kept_ready = limits.program.empty();
  std::optional<process::StartedChild> child;
  if (kept_ready) child = ReadyDrawingChild::get().take(request);
  if (!child) {
    auto started = process::start_child(request);
    if (!started) {
      return std::unexpected(fmt::format("svg parse: the figure drawing program {} cannot be run: {}", program.string(),
                                         started.error().message));
    }
    child.emplace(std::move(*started));
  }
  const long child_id = child->pid();
  const std::string line = request_line(job);
  const std::array<std::string_view, 2> input = {line, job.svg};
  auto ran = process::wait_child(std::move(*child), input, limits.wall_time);
  if (kept_ready) ReadyDrawingChild::get().refill(request);
  if (!ran) {
    return std::unexpected(
        fmt::format("svg parse: the figure drawing program {} cannot be run: {}", program.string(), ran.error().message));
  }
  process::ChildOutcome& outcome = *ran;
  logging::debug("palisor_lib::export", "[figure export] drawing child: peak resident {} MiB of {} MiB{}, {} ms of "
                 "processor time",
                 outcome.peak_resident_bytes >> 20, limits.resident >> 20,
                 outcome.resident_exceeded ? " (stopped at the bound)" : "",
                 std::chrono::duration_cast<std::chrono::milliseconds>(outcome.cpu_time).count());
  if (usage != nullptr) {
    *usage = FigureChildUsage{outcome.peak_resident_bytes, outcome.resident_exceeded, outcome.cpu_time, child_id};
  }

  const Wording words = wording_of(job);
  using Ending = process::ChildOutcome::Ending;
  if (outcome.output_overflow) {
    return std::unexpected(fmt::format(
        "{} and makes a file larger than the {} MiB that an export may hand back; nothing was written; {}",
        words.subject, limits.answer_limit >> 20, words.advice));
  }
  if (outcome.resident_exceeded) return std::unexpected(memory_refusal(words, limits));
  const bool over_time = outcome.ending == Ending::TimedOut ||
                         (outcome.ending == Ending::Signalled &&
                          (outcome.signal == SIGXCPU ||
                           (outcome.signal == SIGKILL && outcome.cpu_time >= std::chrono::seconds(limits.cpu_seconds))));
  if (over_time) return std::unexpected(time_refusal(words, limits));
  if (outcome.ending == Ending::Exited) {
    switch (outcome.exit_status) {
      case kFigureRenderDone:
        return std::move(outcome.output);
      case kFigureRenderRefused:
        return std::unexpected(std::string(outcome.output.begin(), outcome.output.end()));
      case kFigureRenderOutOfMemory:
        return std::unexpected(address_space_refusal(words, limits));
      case kFigureRenderImageNotDrawn:
        return std::unexpected(fmt::format(
            "{} and holds an embedded image that cannot be drawn (too large, damaged or of a type that cannot be "
            "read); nothing was written",
            words.subject));
      case kFigureRenderPrimitiveFailed:
        return std::unexpected(primitive_refusal(
            words, job, std::string_view(reinterpret_cast<const char*>(outcome.output.data()), outcome.output.size())));
      default:
        break;
    }
  }
  if (reports_allocation_failure(outcome.stderr_tail)) return std::unexpected(address_space_refusal(words, limits));
  return std::unexpected(
      fmt::format("{} and its drawing ended unexpectedly ({}); nothing was written", words.subject, ending_text(outcome)));
}

}  // namespace palisor::exports
