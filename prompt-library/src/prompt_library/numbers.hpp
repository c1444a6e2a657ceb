// Whole numbers made from measured values and the number texts of the prompts. Every conversion
// from a float clamps to the target's range first (not-a-number gives 0), and sums of clock values
// saturate, so no input makes the arithmetic overflow. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace palisor::prompt_library {

// Toward zero, saturating at the limits of int64; NaN gives 0 ("truncated").
std::int64_t truncate_to_i64(double value);
// Toward zero into uint64: below 0 and NaN give 0, above the range the largest value ("clock seconds").
std::uint64_t truncate_to_u64(double value);
// Rounded half away from zero, then truncate_to_i64 / truncate_to_u64 ("rounded").
std::int64_t round_to_i64(double value);
std::uint64_t round_to_u64(double value);

// a + b, held at the int64 limits instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// Exactly one decimal, rounded to nearest from the exact stored value, a tie to the even digit
// ("{:.1}": 2 gives "2.0", 0.26 gives "0.3").
std::string format_one_decimal(double value);
// The shortest decimal that reads back as the same value, never in exponent form and without a
// fraction when whole (-2.0 gives "-2", -0.5 gives "-0.5").
std::string format_plain_float(double value);

// "under 1" for 0 < value < 0.5; otherwise round_to_i64 of the value in decimal (0.5 gives "1",
// -0.7 gives "-1", NaN gives "0"). The percentage phrase of the prompts.
std::string whole_or_under_one(double value);

}  // namespace palisor::prompt_library
