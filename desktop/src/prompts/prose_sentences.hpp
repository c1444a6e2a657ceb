// The sentences of model prose: ends at ".", "!" or "?" (not a point between two digits), with
// closing punctuation and quotes taken into the sentence, and only where no quotation is open and
// white space or the end of the text follows. The white space after an end belongs to the
// sentence it ends, so the sentences put together are the prose byte for byte.
// Pure function, safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace palisor::prompts {

// The sentences of `prose` as views into it, in order; none for empty prose, one for prose
// without an end.
std::vector<std::string_view> split_sentences(std::string_view prose);

}  // namespace palisor::prompts
