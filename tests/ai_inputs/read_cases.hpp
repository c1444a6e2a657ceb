// Helpers of the record reading tests: one read answered as "ok" or as the reader's message,
// and the check that an object and its array form read to the same record.
#pragma once

#include "ai_inputs/read_input.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::ai_inputs::testing {

// "ok" when `text` reads as an R, else the reader's message.
template <class R>
std::string outcome(const char* text) {
  auto r = read_input<R>(Json::parse(text));
  return r ? std::string("ok") : r.error();
}

using Outcome = std::string (*)(const char*);

struct ReadCase {
  Outcome read;
  const char* input;
  const char* expected;  // "ok" or the exact message
};

inline void expect_outcomes(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// Reads `object` and `array` as R, checks that both succeed to equal records, returns it.
template <class R>
R read_both_forms(const char* object, const char* array) {
  auto from_object = read_input<R>(Json::parse(object));
  auto from_array = read_input<R>(Json::parse(array));
  EXPECT_TRUE(from_object) << (from_object ? "" : from_object.error());
  EXPECT_TRUE(from_array) << (from_array ? "" : from_array.error());
  if (!from_object || !from_array) return R{};
  EXPECT_TRUE(*from_object == *from_array) << "object and array forms differ";
  // Reading an owned value (moving out of it) gives the same record.
  auto moved = read_input<R>(Json::parse(object));
  EXPECT_TRUE(moved && *moved == *from_object);
  return *from_object;
}

// Reads `text` as R and answers the record (failing the test when it does not read).
template <class R>
R read_ok(const char* text) {
  auto r = read_input<R>(Json::parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : R{};
}

}  // namespace palisor::ai_inputs::testing
