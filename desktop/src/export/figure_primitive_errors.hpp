// What an error librsvg 2.54.7 says a filter primitive returned means for the drawing: a failure of
// the drawing itself (a surface of its size, memory, a limit the renderer ran into), which the
// export refuses, or a primitive whose own attributes are in error, the same at any size, which
// librsvg draws as the filter rules define (the element unfiltered, or the primitive's result
// left out) and the export draws as librsvg does, with a warning in the log. One table of
// librsvg's own error texts; shared by the program and its figure drawing program. Pure
// functions, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace palisor::exports {

// What the export does with a primitive librsvg says returned an error.
enum class PrimitiveErrorVerdict {
  Drawn,             // drawn as librsvg draws it, with a warning
  RefusedForSize,    // librsvg could not have a surface or memory at this size: refused, smaller advised
  RefusedForLimit,   // librsvg ran into a limit of its own: refused
  Unknown,           // a text librsvg 2.54.7 does not write: refused, never passed over
};

// The verdict on an error text as the log writes it after "returned an error: ", without the
// closing parenthesis ("invalid light source count", "Rendering error: rendering error:
// InvalidSize").
PrimitiveErrorVerdict judge_primitive_error(std::string_view text);

// The texts librsvg writes of a primitive in error that it names with its id ("(filter primitive
// feDiffuseLighting id=l returned an error: invalid light source count)"): the errors found as it
// reads a primitive's children, before anything is drawn. Each is Drawn.
std::span<const std::string_view> primitive_errors_named_with_id();

// The text this program's reading of the log gives a line that begins as librsvg's line of a
// primitive and goes on, or ends, as no line librsvg 2.54.7 writes (judged Unknown).
inline constexpr std::string_view kUnreadPrimitiveLine = "a line of librsvg's log not written as librsvg 2.54.7 writes one";

// The error a primitive librsvg leaves out because it is in error ("(ignoring filter primitive
// feOffset id=None because it is in error)"): an attribute it cannot read. Drawn.
inline constexpr std::string_view kPrimitiveInError = "it is in error (an attribute librsvg cannot read)";

// Whether `element` is a filter primitive librsvg 2.54.7 names in its log ("feImage").
bool is_librsvg_filter_primitive(std::string_view element);

}  // namespace palisor::exports
