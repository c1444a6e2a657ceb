/*
 * Builds the message texts for figures that are refused, each from a fixed sentence and the words
 * the caller passes in. Three functions return fragments instead of sentences: the two place
 * builders, whose results go in as `where`, and var_growth_cause, whose result goes in as `cause`.
 * Fragments are inserted with no space or comma around them, so they bring their own. Sentences
 * that need only two pieces of text go through element_refusal; those with numbers or more pieces
 * call fmt::format directly.
 */
#include "export/figure_refusals.hpp"

#include <fmt/format.h>

namespace palisor::exports {

// The leading space lets a sentence put the place straight after a word or a closing bracket, and
// an empty place leaves no gap behind.
std::string figure_place(std::size_t line, std::string_view document_place) {
  return fmt::format(" on line {}{}", line, document_place);
}

std::string embedded_document_place(std::string_view element, std::size_t line, std::string_view outer_place) {
  return fmt::format(" of the document embedded in the <{}> on line {}{}", element, line, outer_place);
}

namespace {

// Words that name an element and where it stands, in that order.
std::string element_refusal(fmt::format_string<std::string_view, std::string_view> words, std::string_view element,
                            std::string_view where) {
  // The temporaries make fmt deduce plain std::string_view arguments, the types `words` was
  // checked for; the named parameters would deduce as references and ask for another format string
  // type.
  return fmt::format(words, std::string_view(element), std::string_view(where));
}

}  // namespace

std::string cannot_draw_refusal(std::string_view element, std::string_view where) {
  return element_refusal("the figure's SVG uses <{}>{}, which this program cannot draw; nothing was written", element,
                         where);
}

// `what` is printed without angle brackets, so the caller supplies any it wants.
std::string cannot_tell_refusal(std::string_view what, std::string_view where) {
  return element_refusal("the figure's SVG uses {}{}, whose value this program cannot tell; nothing was written", what,
                         where);
}

std::string rewrite_too_large_refusal(std::size_t bytes, std::size_t limit, std::string_view cause) {
  // `cause` stands before the limit here, unlike in the parameter list. For 9000 bytes, a limit of
  // 8000 and var_growth_cause("--c", 3), the middle reads "9000 bytes to be drawn, once var(--c),
  // used 3 times, is written out at each use, more than the 8000 bytes".
  return fmt::format("the figure's SVG would take {} bytes to be drawn{}, more than the {} bytes a figure may take; "
                     "nothing was written",
                     bytes, cause, limit);
}

std::string embedded_document_refusal(EmbeddedDocumentRefusal kind, std::string_view element, std::string_view where) {
  switch (kind) {
    case EmbeddedDocumentRefusal::Unreadable:
      return element_refusal("the figure's SVG refers to a document embedded as a data: URL in the <{}>{}, which "
                             "cannot be read as SVG; nothing was written",
                             element, where);
    case EmbeddedDocumentRefusal::TooDeep:
      // Leaves the switch for the depth text below, so the function returns a text on every path;
      // a new enumerator without its own case would get that text too.
      break;
  }
  return fmt::format("the figure's SVG embeds documents in documents more than {} deep (the <{}>{}), which this "
                     "program does not read; nothing was written",
                     kFigureEmbeddingDepth, element, where);
}

std::string inflated_document_refusal(std::string_view element, std::string_view where, std::size_t limit,
                                      bool together) {
  if (together) {
    // The limit comes first in this wording and last in the other. Swapped arguments would still
    // compile, since {} takes numbers and text alike.
    return fmt::format("the figure's SVG embeds compressed SVG documents that decompress together to more than the {} "
                       "bytes a figure may take, the last of them read in the <{}>{}; nothing was written",
                       limit, element, where);
  }
  return fmt::format("the figure's SVG embeds a compressed SVG document in the <{}>{} that decompresses to more than "
                     "the {} bytes a figure may take; nothing was written",
                     element, where, limit);
}

std::string rewritten_compressed_refusal(std::string_view element, std::string_view where, std::size_t bytes,
                                         std::size_t limit, std::string_view cause) {
  return fmt::format("the figure's SVG embeds a compressed SVG document in the <{}>{} that would decompress to {} "
                     "bytes once rewritten{}, more than the {} bytes a figure may take; nothing was written",
                     element, where, bytes, cause, limit);
}

std::string var_growth_cause(std::string_view name, std::size_t uses) {
  // An empty cause closes up without a trace in the sentence that receives it.
  if (uses == 0) return {};
  return fmt::format(", once var({}), used {} times, is written out at each use", name, uses);
}

std::string parsed_length_refusal(std::string_view what, std::string_view element, std::string_view where,
                                  std::size_t bytes, std::size_t limit) {
  return fmt::format("the figure's SVG would hold a {} of {} bytes in the <{}>{} once rewritten, more than the {} "
                     "bytes librsvg's XML parser reads of one; nothing was written",
                     what, bytes, element, where, limit);
}

std::string embedded_reference_refusal(std::string_view element, std::string_view where) {
  return element_refusal("the figure's SVG embeds a document that must be rewritten as a data: URL in the <{}>{}, "
                         "where this program cannot write it again; nothing was written",
                         element, where);
}

std::string loaded_style_sheet_refusal(std::string_view how, std::string_view where) {
  // `how` takes the element's slot, but this sentence has no brackets around it because `how`
  // carries its own.
  return element_refusal("the figure's SVG loads a style sheet from a data: URL in {}{} that uses var() or embeds a "
                         "document to rewrite, which this program cannot write again there; nothing was written",
                         how, where);
}

std::string uncombinable_rewrite_refusal(std::string_view element, std::string_view where) {
  return element_refusal("the figure's SVG uses <{}>{} with elements inside it that must be rewritten too, which "
                         "this program cannot do together; nothing was written",
                         element, where);
}

std::string shadow_style_rule_refusal(std::string_view selector, std::string_view where) {
  // The selector is passed as an argument, so braces in it are printed and not read as
  // placeholders.
  return fmt::format(
      "the figure's SVG has a style sheet rule \"{}\" that may set the colour of the <feDropShadow>{}, which this "
      "program cannot tell for sure; nothing was written",
      selector, where);
}

std::string shadow_attribute_refusal(std::string_view attribute, std::string_view where) {
  // `where` precedes the attribute here, the reverse of the parameters. The article follows the
  // sound of the name: "an `in`", "an `x`", but "a `dx`"; only those two exact names get "an".
  return fmt::format(
      "the figure's SVG uses <feDropShadow>{} with {} `{}` this program cannot draw; nothing was written", where,
      attribute == "in" || attribute == "x" ? "an" : "a", attribute);
}

std::string shadow_style_sheet_refusal(std::string_view sheet_where, std::string_view where) {
  // Both places are string views, so exchanging them would compile and send the reader to the
  // wrong lines: the sheet's comes first, then the shadow's.
  return fmt::format(
      "the figure's SVG has a style sheet{} that this program cannot read, which may set the colour of the "
      "<feDropShadow>{}; nothing was written",
      sheet_where, where);
}

}  // namespace palisor::exports
