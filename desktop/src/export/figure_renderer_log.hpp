// librsvg's log (RSVG_LOG) as the figure drawing program reads it while it draws: read as it
// streams, line by line however long a line is, keeping only what the export needs: whether an
// image embedded as a data: URL could not be loaded, and each filter primitive librsvg 2.54.7 says
// returned an error or left out, with its element, the head of its id where the log names one and
// librsvg's error text, judged by export/figure_primitive_errors. An id is the figure's text and
// may hold anything, line feeds and librsvg's own words among them: every line is read for what
// it begins with, and a line that names a primitive by its id ends where librsvg's words of its
// error end it, so no id hides a line after it. Memory stays bounded however long the log or an
// id. Also the form in which the drawing program hands a primitive to the program. One thread at
// a time; pure.
#pragma once

#include "export/figure_primitive_errors.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

// How much of a primitive's line is kept.
inline constexpr std::size_t kLoggedElementKept = 32;
inline constexpr std::size_t kLoggedIdKept = 64;
inline constexpr std::size_t kLoggedErrorKept = 256;
// How many primitives drawn as librsvg draws them are told, each once.
inline constexpr std::size_t kLoggedPrimitivesTold = 8;

// A filter primitive the log says returned an error or was left out.
struct LoggedPrimitive {
  std::string element;  // "feImage", its head where longer than kLoggedElementKept
  std::string id;       // the head of its id where the log names one ("" where it names none)
  bool id_cut = false;  // the id is longer than its head
  std::string error;    // librsvg's text ("invalid light source count"), its head where longer
  bool error_cut = false;

  bool operator==(const LoggedPrimitive&) const = default;
};

// The verdict on a logged primitive: Unknown for an element librsvg does not name (a name cut
// short among them), else its error text's. A text cut short is judged by its head alone: longer
// than any whole text librsvg writes, it is a failure where it begins as one librsvg ends with a
// detail ("Rendering error: out of memory: …"), and Unknown otherwise.
PrimitiveErrorVerdict judge_logged_primitive(const LoggedPrimitive& primitive);

class RendererLogReading {
 public:
  // The next bytes of the log.
  void read(std::string_view bytes);
  // The log has ended (a last line without its line feed ends with it).
  void end();

  bool image_not_loaded() const { return image_not_loaded_; }
  // The first primitive in the log that the export refuses, if any.
  const std::optional<LoggedPrimitive>& refused() const { return refused_; }
  // The primitives drawn as librsvg draws them, each once, in the log's order: the first
  // kLoggedPrimitivesTold.
  const std::vector<LoggedPrimitive>& drawn() const { return drawn_; }
  // The lines of drawn primitives beyond those kept.
  std::size_t drawn_untold() const { return drawn_untold_; }

 private:
  enum class Form { Returned, Ignored };
  enum class Phase { Start, Element, AfterElement, Error, Rest };

  void take(char c);
  // Ends the line being read; whether it ended the line of a primitive named by its id, as
  // librsvg's words after the id end one.
  bool end_line();
  void add(LoggedPrimitive primitive);

  bool image_not_loaded_ = false;
  std::optional<LoggedPrimitive> refused_;
  std::vector<LoggedPrimitive> drawn_;
  std::size_t drawn_untold_ = 0;

  // The line being read: how far it has matched each beginning, and what it has kept.
  Phase phase_ = Phase::Start;
  Form form_ = Form::Returned;
  std::size_t at_ = 0;  // bytes of the phase matched so far (Start, AfterElement)
  bool may_be_image_ = true, may_be_returned_ = true, may_be_ignored_ = true;
  bool may_be_error_ = true, may_be_id_ = true;
  LoggedPrimitive line_;

  // A primitive named by its id, whose line ends only where librsvg's words after the id end
  // it: its id's first bytes, and the last bytes of the line being read.
  struct Named {
    Form form = Form::Returned;
    LoggedPrimitive primitive;
    std::string head;  // the first bytes after "id=", up to kLoggedIdKept and the longest ending
    std::size_t length = 0;
  };
  std::optional<Named> named_;
  std::string tail_;
};

// The drawing program's line of a primitive on its output: its element, id, whether the id is cut,
// error text and whether that is cut, separated by tabs and ended by a line feed; tabs, line feeds,
// other control characters and backslashes of the id and text written as escapes (\t, \n, \xNN,
// \\), so the line holds them all.
std::string logged_primitive_line(const LoggedPrimitive& primitive);
// The primitive of such a line (without its line feed), its escapes read back; none when the line
// is not one.
std::optional<LoggedPrimitive> read_logged_primitive_line(std::string_view line);

// A text as logged_primitive_line writes it: printable, for the program's words and its log.
std::string printable_log_text(std::string_view text);

}  // namespace palisor::exports
