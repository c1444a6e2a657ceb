// 32-bit floats in the program's JSON: a float member is written in the shortest decimal form
// that reads back as the same float (0.7f as 0.7, 1.0f as 1.0), not as the wider double it
// widens to (0.699999988079071). Pure function, safe from any thread.
#pragma once

namespace palisor {

// The JSON number value of `value`: the double nearest to the float's shortest decimal text, which
// write_json writes as that text. A value that is not finite stays so and is written as null.
double json_f32(float value);

}  // namespace palisor
