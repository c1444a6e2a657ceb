// The fixed patterns of claim and prose validation, each compiled the first time any thread asks
// for it (a function-local static: other threads wait for the one compilation) and shared
// read-only afterwards.
#pragma once

#include "prompts/pattern.hpp"

namespace palisor::prompts::patterns {

// Wording kinds of the flag checks.
const Pattern& function_label();  // behaviour-function and clinical labels
const Pattern& emotional();       // emotional wording
const Pattern& purpose();         // purpose wording ("in order to", "to avoid", …)
const Pattern& causal();          // causal wording ("because", "due to", …)

const Pattern& number();       // numbers in a text: digits, an optional point, more digits
const Pattern& clock_time();   // h:mm or h:mm:ss
const Pattern& colloquial();   // gotta, wanna, gonna, hafta

// The certainty rewrites, in the order they are applied.
const Pattern& demonstrates_conclusively();
const Pattern& definitively_shows();
const Pattern& establishes_that();
const Pattern& confirms();
const Pattern& confirmed();
const Pattern& diagnoses();
const Pattern& diagnosed();
const Pattern& proves();
const Pattern& proven();

// The notes path of the claim check.
const Pattern& emotional_attribution();
const Pattern& proximity();
const Pattern& overgeneralization();

// The narrative-entry path of the claim check.
const Pattern& clock_proximity();      // two events placed close together in time
const Pattern& clock_minute();         // a clock reference h:mm
const Pattern& bounded_clock();        // an empty match before each h:mm with no digit either side (group 1)
const Pattern& entry_stamp_prefix();   // "m:ss —" at the start of a quote
const Pattern& intent_verb();          // verbs that presume an intent or expectation

}  // namespace palisor::prompts::patterns
