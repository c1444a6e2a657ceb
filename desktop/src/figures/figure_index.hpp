// The three members of a figure document that the core reads (its id, the student in whose case
// file it is filed, the participating students) and their checks; every other member belongs to
// the web front end and is stored untouched. Pure functions, safe from any thread.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <string>
#include <vector>

namespace palisor::figures {

// What a save indexes of one figure document.
struct FigureIndex {
  std::string id;
  std::string filing_student_id;
  std::vector<std::string> participant_ids;  // distinct, in the order of their first occurrence
};

// The index of `document`, checked in this order: `id` and `filingStudentId` are texts of at
// least one byte ("figure.{member} must be a non-empty string"; a document that is not an object
// fails on `id`), `participantStudentIds` is an array ("figure.participantStudentIds must be an
// array") whose elements are all such texts ("figure.participantStudentIds must contain only
// non-empty strings"). Repeated participant ids are kept once.
std::expected<FigureIndex, std::string> read_figure_index(const Json& document);

}  // namespace palisor::figures
