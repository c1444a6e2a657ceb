// The record of the lines that go with a child whose input failed: the line being written and
// the queued ones, each by its type member and size (the first 8, then a count), naming the
// child. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::child_io {

// How many lost lines the record describes one by one.
inline constexpr std::size_t kDescribedLostLines = 8;

// The type member of a line as the records name it: Some("…") (escaped), or None when the line
// is not a JSON object with a string "type". A line feed at its end is ignored.
std::string line_type_text(std::string_view line);

// "{n} line(s) lost with {child}: being written type=… bytes=…; queued: type=… bytes=…, …
// (and {k} more)": `first_queued` holds the first queued lines (at most kDescribedLostLines are
// described), `queued_count` counts them all. `writing` empty: no line was being written. Sizes
// leave out the line feed.
std::string lost_lines_record(std::string_view child, std::string_view writing,
                              const std::vector<std::string>& first_queued, std::size_t queued_count);

}  // namespace palisor::child_io
