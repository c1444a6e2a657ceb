/*
 * Reads librsvg's log byte by byte with a small state machine, and converts what it finds to and
 * from a one-line text form. The reading side matches how a line begins, gathers the element and
 * then an error text or an id, and judges the primitive once its line is understood. The first
 * primitive not judged as drawn is kept as the refusal; the others go to a short list without
 * repeats. All state lives in the reading object, so the log may arrive in pieces split anywhere,
 * but end() must follow the last piece or an unfinished line goes unreported. The writing and
 * parsing functions at the bottom keep no state and mirror each other.
 */
#include "export/figure_renderer_log.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace palisor::exports {
namespace {

// What librsvg 2.54.7 begins the lines with (src/image.rs, src/filters/mod.rs): an image it could
// not load, a primitive that returned an error ("(filter primitive feOffset returned an error:
// …)", or "(filter primitive feDiffuseLighting id=l returned an error: …)" where the error was
// found before drawing) and a primitive left out ("(ignoring filter primitive feOffset id=None
// because it is in error)"). "None" stands for no id.
constexpr std::string_view kImageNotLoaded = "could not load image \"data:";
constexpr std::string_view kReturned = "(filter primitive ";
constexpr std::string_view kIgnored = "(ignoring filter primitive ";
constexpr std::string_view kReturnedError = "returned an error: ";
constexpr std::string_view kNamedById = "id=";
constexpr std::string_view kNoId = "None";
constexpr std::string_view kIgnoredEnding = " because it is in error)";

// How a line naming a primitive by its id ends: librsvg's words after the id.
struct Ending {
  std::string text;
  std::string_view error;
};

// Built once, on first use. The error views point into what primitive_errors_named_with_id()
// lists, so that text must stay alive as long as this vector is used.
const std::vector<Ending>& endings_of_returned() {
  static const std::vector<Ending> endings = [] {
    std::vector<Ending> out;
    for (std::string_view error : primitive_errors_named_with_id()) {
      out.push_back({" " + std::string(kReturnedError) + std::string(error) + ")", error});
    }
    return out;
  }();
  return endings;
}

// Sizes the tail kept for matching, so it has to cover both forms: it starts from the ignored
// ending and grows to the longest returned one.
std::size_t longest_ending() {
  static const std::size_t longest = [] {
    std::size_t most = kIgnoredEnding.size();
    for (const Ending& ending : endings_of_returned()) most = std::max(most, ending.text.size());
    return most;
  }();
  return longest;
}

// Drops a UTF-8 sequence left incomplete at the end of a head that was cut.
void drop_cut_sequence(std::string& text) {
  // Walks back over continuation bytes to the last lead byte, at most four bytes, and cuts there
  // if the sequence is short. A text ending in E2 82 loses both bytes, since E2 needs three; one
  // ending in E2 82 AC is left alone.
  std::size_t lead = text.size();
  for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
    const auto byte = static_cast<unsigned char>(text[lead - 1]);
    --lead;
    if ((byte & 0xC0) != 0x80) {
      const std::size_t needs = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (text.size() - lead < needs) text.resize(lead);
      return;
    }
  }
}

}  // namespace

// The element is checked first, so even a known error text is Unknown on an element that is not a
// filter primitive, and add() then keeps it as a refusal.
PrimitiveErrorVerdict judge_logged_primitive(const LoggedPrimitive& primitive) {
  if (!is_librsvg_filter_primitive(primitive.element)) return PrimitiveErrorVerdict::Unknown;
  return judge_primitive_error(primitive.error);
}

void RendererLogReading::read(std::string_view bytes) {
  for (const char c : bytes) take(c);
}

void RendererLogReading::end() {
  // Start with nothing matched means the log stopped right after a line feed, so there is no line
  // to close.
  if (phase_ != Phase::Start || at_ > 0) end_line();
  if (named_) {
    // No ending ever came for this id, so everything after "id=" is taken as the id and the
    // primitive is still reported, as unread.
    LoggedPrimitive unended = std::move(named_->primitive);
    unended.id = named_->head.substr(0, std::min(kLoggedIdKept, named_->length));
    unended.id_cut = named_->length > kLoggedIdKept;
    if (unended.id_cut) drop_cut_sequence(unended.id);
    unended.error = kUnreadPrimitiveLine;
    named_.reset();
    add(std::move(unended));
  }
}

void RendererLogReading::take(char c) {
  if (c == '\n') {
    // A line feed that ends no line named by its id is that id's.
    if (!end_line() && named_) {
      // The line feed joins the id but not tail_, which end_line has just cleared, so an ending is
      // recognised only within a single line.
      ++named_->length;
      if (named_->head.size() < kLoggedIdKept + longest_ending()) named_->head.push_back('\n');
    }
    return;
  }
  // Every byte after "id=" is the id's until its line's ending is seen.
  if (named_) {
    ++named_->length;
    if (named_->head.size() < kLoggedIdKept + longest_ending()) named_->head.push_back(c);
    tail_.push_back(c);
    // Trimming only at twice the needed length keeps erasing rare, and the bytes left are still
    // enough to match the longest ending.
    if (tail_.size() > 2 * longest_ending()) tail_.erase(0, tail_.size() - longest_ending());
  }
  switch (phase_) {
    case Phase::Start: {
      // All three beginnings are tried in parallel at the shared position at_, and a flag that
      // falls stays down for the line. After "(" both primitive forms are open; an "f" next leaves
      // only the returned one.
      auto match = [&](bool& may, std::string_view start) {
        may = may && at_ < start.size() && start[at_] == c;
        return may && at_ + 1 == start.size();
      };
      const bool image = match(may_be_image_, kImageNotLoaded);
      const bool returned = match(may_be_returned_, kReturned);
      const bool ignored = match(may_be_ignored_, kIgnored);
      ++at_;
      if (image) image_not_loaded_ = true;
      if (returned || ignored) {
        form_ = returned ? Form::Returned : Form::Ignored;
        phase_ = Phase::Element;
      } else if (image || (!may_be_image_ && !may_be_returned_ && !may_be_ignored_)) {
        phase_ = Phase::Rest;
      }
      return;
    }
    case Phase::Element:
      if (c == ' ') {
        phase_ = Phase::AfterElement;
        at_ = 0;
        // An ignored line has no error text after its element, so only "id=" can follow there.
        may_be_error_ = form_ == Form::Returned;
        may_be_id_ = true;
      } else if (line_.element.size() <= kLoggedElementKept) {
        line_.element.push_back(c);  // one more than is kept: no name librsvg gives
      }
      return;
    case Phase::AfterElement: {
      may_be_error_ = may_be_error_ && at_ < kReturnedError.size() && kReturnedError[at_] == c;
      may_be_id_ = may_be_id_ && at_ < kNamedById.size() && kNamedById[at_] == c;
      ++at_;
      if (may_be_error_ && at_ == kReturnedError.size()) {
        phase_ = Phase::Error;
      } else if (may_be_id_ && at_ == kNamedById.size()) {
        // A line that names its primitive by its id inside another's id is that id's text.
        if (!named_) named_ = Named{form_, LoggedPrimitive{line_.element, {}, false, {}, false}, {}, 0};
        // The id's bytes are collected at the top of take(), and Rest makes end_line add nothing
        // for line_.
        phase_ = Phase::Rest;
      } else if (!may_be_error_ && !may_be_id_) {
        // Reported at once; moving to Rest keeps end_line from adding the same line again.
        line_.error = kUnreadPrimitiveLine;
        add(std::move(line_));
        line_ = {};
        phase_ = Phase::Rest;
      }
      return;
    }
    case Phase::Error:
      // The closing parenthesis counts here too: 255 bytes of text and ")" fit, while 256 and ")"
      // mark the text as cut.
      if (line_.error.size() < kLoggedErrorKept) {
        line_.error.push_back(c);
      } else {
        line_.error_cut = true;
      }
      return;
    case Phase::Rest:
      return;
  }
}

// Closes the open id first and then the line itself, so one line can report two primitives, the
// one named earlier going first.
bool RendererLogReading::end_line() {
  bool ended_named = false;
  if (named_) {
    const Ending* found = nullptr;
    if (named_->form == Form::Ignored) {
      if (tail_.ends_with(kIgnoredEnding) && named_->length >= kIgnoredEnding.size()) {
        static const Ending ignored{std::string(kIgnoredEnding), kPrimitiveInError};
        found = &ignored;
      }
    } else {
      for (const Ending& ending : endings_of_returned()) {
        if (tail_.ends_with(ending.text) && named_->length >= ending.text.size()) found = &ending;
      }
    }
    if (found != nullptr) {
      LoggedPrimitive primitive = std::move(named_->primitive);
      // For an ignored primitive with id "a", 25 bytes follow "id="; less the 24 of the ending,
      // the id is 1 byte long.
      const std::size_t id_length = named_->length - found->text.size();
      primitive.id = named_->head.substr(0, std::min(kLoggedIdKept, id_length));
      primitive.id_cut = id_length > kLoggedIdKept;
      if (primitive.id_cut) drop_cut_sequence(primitive.id);
      // A figure's own id "None" reads the same in the log, so it becomes empty as well.
      if (!primitive.id_cut && primitive.id == kNoId) primitive.id.clear();
      primitive.error = found->error;
      named_.reset();
      add(std::move(primitive));
      ended_named = true;
    }
  }
  if (phase_ == Phase::Error) {
    // A cut text has lost its closing parenthesis, so only its last character is mended. A whole
    // one must end in ")", which is librsvg's and not part of the error.
    if (line_.error_cut) {
      drop_cut_sequence(line_.error);
    } else if (line_.error.ends_with(')')) {
      line_.error.pop_back();
    } else {
      line_.error = kUnreadPrimitiveLine;
    }
    add(std::move(line_));
  } else if (phase_ == Phase::Element || phase_ == Phase::AfterElement) {
    // The line stopped before its error or id began; it is reported as unread, not dropped.
    line_.error = kUnreadPrimitiveLine;
    add(std::move(line_));
  }
  // Only the line's own state is reset: named_ stays, because an id may run over several lines.
  phase_ = Phase::Start;
  at_ = 0;
  may_be_image_ = may_be_returned_ = may_be_ignored_ = true;
  line_ = {};
  tail_.clear();
  return ended_named;
}

void RendererLogReading::add(LoggedPrimitive primitive) {
  if (judge_logged_primitive(primitive) != PrimitiveErrorVerdict::Drawn) {
    if (!refused_) refused_ = std::move(primitive);
    return;
  }
  // Equality covers all the fields as kept, so long ids that share their first 64 bytes count as
  // one when the rest agrees.
  if (std::find(drawn_.begin(), drawn_.end(), primitive) != drawn_.end()) return;
  if (drawn_.size() < kLoggedPrimitivesTold) {
    drawn_.push_back(std::move(primitive));
  } else {
    // Counts lines, not distinct primitives: one that found the list full adds one each time it is
    // logged.
    ++drawn_untold_;
  }
}

std::string printable_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Room for the four characters of an escape such as \x1B and the terminating null. Bytes
      // from 0x80 up are copied unchanged, which leaves UTF-8 text readable.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string logged_primitive_line(const LoggedPrimitive& primitive) {
  std::string line = printable_log_text(primitive.element);
  line += '\t';
  line += printable_log_text(primitive.id);
  line += primitive.id_cut ? "\t1\t" : "\t0\t";
  line += printable_log_text(primitive.error);
  line += primitive.error_cut ? "\t1\n" : "\t0\n";
  return line;
}

namespace {

// Strict inverse of printable_log_text: a lone backslash at the end, an unknown escape or a
// lowercase hex digit gives none.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'x': {
        // Here i is at the "x" and both digits must follow. "\x1B" passes and gives 1 * 16 + 11 =
        // 27; "\x1" is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        unsigned value = 0;
        for (int d = 0; d < 2; ++d) {
          const char h = text[++i];
          const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          if (digit < 0) return std::nullopt;
          value = value * 16 + static_cast<unsigned>(digit);
        }
        out.push_back(static_cast<char>(value));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<bool> flag(std::string_view text) {
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

}  // namespace

std::optional<LoggedPrimitive> read_logged_primitive_line(std::string_view line) {
  std::array<std::string_view, 5> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t tab = line.find('\t');
    // The first four fields must end in a tab and the fifth must not, so a line with more or fewer
    // than four tabs is refused. Empty texts are accepted, empty flags are not.
    if ((tab == std::string_view::npos) != (i + 1 == fields.size())) return std::nullopt;
    fields[i] = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  }
  auto element = unescaped(fields[0]);
  auto id = unescaped(fields[1]);
  auto id_cut = flag(fields[2]);
  auto error = unescaped(fields[3]);
  auto error_cut = flag(fields[4]);
  if (!element || !id || !id_cut || !error || !error_cut) return std::nullopt;
  return LoggedPrimitive{std::move(*element), std::move(*id), *id_cut, std::move(*error), *error_cut};
}

}  // namespace palisor::exports
