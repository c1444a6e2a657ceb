// The pattern texts, verbatim.
#include "prompts/validation_patterns.hpp"

namespace palisor::prompts::patterns {

// Defines one accessor per pattern. The compiled pattern is a static inside that accessor, so the
// returned reference stays valid until the program exits and callers need not copy it. Sources are
// raw string literals: backslashes reach the pattern engine unchanged, and commas or parentheses
// inside them do not split the macro arguments.
#define PALISOR_PATTERN(name, source)    \
  const Pattern& name() {                \
    static const Pattern compiled(source); \
    return compiled;                     \
  }

// In this list (?i) makes the wording patterns ignore case, and \b keeps a short label such as
// "asd" from matching inside a longer word. Groups are part of the contract where callers use
// them: `confirms` and `confirmed` capture the optional "a " and the noun, which the certainty
// rewrites put back as $1$2, so another group placed before these would change the output. Those
// two have no closing \b, so "confirms patterns" matches as well and keeps its final "s". The
// number pattern also takes a trailing point, as in "5." at the end of a sentence.
PALISOR_PATTERN(function_label,
                R"((?i)\b(escape-maintained|escape-motivated|attention-seeking|attention-maintained|self-stimulatory|self-stimulation|stimming|sensory-seeking|sensory-avoidant|sensory-avoiding|dysregulated|dysregulation|task-avoidant|avoidance behavior|adhd|autism|autistic|asd|oppositional defiant|ocd|obsessive-compulsive|anxiety disorder|depression|depressive)\b)")
PALISOR_PATTERN(emotional,
                R"((?i)\b(felt|experienced|(?:was|appeared|seemed|looked|became|grew) (?:frustrated|anxious|bored|angry|upset|excited|agitated|distressed|annoyed|nervous|overwhelmed|calmer|calm)|frustrated|frustration|anxious|anxiety|bored|boredom|angry|anger|upset|agitated|distressed|overwhelmed)\b)")
PALISOR_PATTERN(purpose, R"((?i)\b(in order to|so that|to get|to avoid|to escape|to gain)\b)")
PALISOR_PATTERN(causal, R"((?i)\b(because|caused by|due to|as a result|resulted in|led to|therefore)\b)")
PALISOR_PATTERN(number, R"(\d+\.?\d*)")
PALISOR_PATTERN(clock_time, R"(\b\d{1,2}:\d{2}(?::\d{2})?)")
PALISOR_PATTERN(colloquial, R"((?i)\b(gotta|wanna|gonna|hafta)\b)")

PALISOR_PATTERN(demonstrates_conclusively, R"((?i)\bdemonstrates conclusively\b)")
PALISOR_PATTERN(definitively_shows, R"((?i)\bdefinitively shows\b)")
PALISOR_PATTERN(establishes_that, R"((?i)\bestablishes that\b)")
PALISOR_PATTERN(confirms, R"((?i)\bconfirms (a )?(diagnosis|pattern|disorder|presence))")
PALISOR_PATTERN(confirmed, R"((?i)\bconfirmed (a )?(diagnosis|pattern|disorder|presence))")
PALISOR_PATTERN(diagnoses, R"((?i)\bdiagnoses\b)")
PALISOR_PATTERN(diagnosed, R"((?i)\bdiagnosed\b)")
PALISOR_PATTERN(proves, R"((?i)\bproves\b)")
PALISOR_PATTERN(proven, R"((?i)\bproven\b)")

PALISOR_PATTERN(emotional_attribution,
                R"((?i)\b(felt|experienced|was frustrated|was anxious|was bored|was angry|was upset|was excited)\b)")
PALISOR_PATTERN(proximity, R"((?i)\b(shortly after|immediately after|right after|following this|then)\b)")
PALISOR_PATTERN(overgeneralization,
                R"((?i)\b(consistently|throughout the session|always|every time|repeatedly|pattern of)\b)")

PALISOR_PATTERN(clock_proximity,
                R"((?i)\b(shortly after|immediately after|right after|just after|soon after|(?:(?:\d+|a few|a couple of|several|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|fifteen|twenty|thirty|forty|sixty)\s+)?(?:moments|seconds|minutes) later|shortly before|immediately before|just before)\b)")
PALISOR_PATTERN(clock_minute, R"(\b\d{1,2}:\d{2}\b)")
// Zero-width, so that overlapping places ("1:23" and "23:45" of "1:23:45") are all found.
PALISOR_PATTERN(bounded_clock, R"((?<!\d)(?=(\d{1,2}:\d{2})(?!\d)))")
PALISOR_PATTERN(entry_stamp_prefix, R"(^\d+:\d{2}\s*\u{2014}\s*)")
PALISOR_PATTERN(intent_verb, R"((?i)\b(attempted|refused|tried to|avoided|ignored)\b)")

#undef PALISOR_PATTERN

}  // namespace palisor::prompts::patterns
