// The words of a figure refused before it is drawn: what the figure holds that this program cannot
// draw as librsvg would leave it, or cannot rewrite for sure, and where it stands: the line, and
// the documents the figure embeds around it. Every text ends "nothing was written". Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palisor::exports {

// The most levels of documents embedded in documents that a figure is read through.
inline constexpr std::size_t kFigureEmbeddingDepth = 8;

// Where in a document something stands: " on line 4", and for a document embedded in the figure
// its own place after it (" on line 1 of the document embedded in the <image> on line 4").
std::string figure_place(std::size_t line, std::string_view document_place);

// The place of a document embedded in an element: " of the document embedded in the <image> on
// line 4", followed by the place of the document that holds the element.
std::string embedded_document_place(std::string_view element, std::size_t line, std::string_view outer_place);

// "the figure's SVG uses <{element}>{where}, which this program cannot draw; nothing was written"
std::string cannot_draw_refusal(std::string_view element, std::string_view where);

// "the figure's SVG uses {what}{where}, whose value this program cannot tell; nothing was written"
std::string cannot_tell_refusal(std::string_view what, std::string_view where);

// A rewrite whose markup would pass its bound, counted before anything was copied; `cause` names
// what grows it (", once var(--c), used 3000 times, is written out at each use"), or is empty.
std::string rewrite_too_large_refusal(std::size_t bytes, std::size_t limit, std::string_view cause);

// Why a document embedded as a data: URL is not read: it cannot be read as markup (librsvg would
// load it), or it lies in documents embedded deeper than kFigureEmbeddingDepth.
enum class EmbeddedDocumentRefusal { Unreadable, TooDeep };
std::string embedded_document_refusal(EmbeddedDocumentRefusal kind, std::string_view element, std::string_view where);

// A compressed document embedded in the element whose inflated bytes would pass `limit`, the bytes a
// figure may take: alone, or `together` with those of the figure's compressed documents read before.
std::string inflated_document_refusal(std::string_view element, std::string_view where, std::size_t limit,
                                      bool together);

// A compressed document embedded in the element whose rewrite would inflate to `bytes`, more than
// `limit`; `cause` as rewrite_too_large_refusal's.
std::string rewritten_compressed_refusal(std::string_view element, std::string_view where, std::size_t bytes,
                                         std::size_t limit, std::string_view cause);

// What grows a rewrite: ", once var(--c), used 3 times, is written out at each use", or nothing for
// no use.
std::string var_growth_cause(std::string_view name, std::size_t uses);

// A start tag, or the text of a CDATA section (`what`), of `bytes` that the rewrite would write for
// the element standing `where`, more than librsvg's XML parser reads (`limit`, kLongestParsedTag or
// kLongestParsedSection of export/figure_sax_reading).
std::string parsed_length_refusal(std::string_view what, std::string_view element, std::string_view where,
                                  std::size_t bytes, std::size_t limit);

// A reference to an embedded document that must be rewritten, in the element (or its style sheet)
// standing `where`, which cannot be written again in its place: inside an XML entity, beside a var()
// in the same value, in a style element that holds elements.
std::string embedded_reference_refusal(std::string_view element, std::string_view where);

// A style sheet librsvg loads from a data: URL (`how`: "an @import of the <style>", "an xml-stylesheet
// instruction") standing `where`, which holds what the rewrite would change: a var(), or a document
// to rewrite, neither of which it can write again there.
std::string loaded_style_sheet_refusal(std::string_view how, std::string_view where);

// An element whose rewrite and the rewrite of what it holds cannot both be made.
std::string uncombinable_rewrite_refusal(std::string_view element, std::string_view where);

// A style sheet rule, named by its selector, that may reach the drop shadow standing `where` (or
// what it is drawn as) but cannot be read for sure.
std::string shadow_style_rule_refusal(std::string_view selector, std::string_view where);
// The drop shadow standing `where` with an attribute whose value librsvg would read otherwise than
// Filter Effects, so that what it is drawn as cannot be drawn as it would be: "the figure's SVG
// uses <feDropShadow> on line 4 with an `in` this program cannot draw; nothing was written".
std::string shadow_attribute_refusal(std::string_view attribute, std::string_view where);
// A style sheet the reading cannot be sure of, standing `sheet_where`, that may set the colour of
// the drop shadow standing `where` (or of what it is drawn as).
std::string shadow_style_sheet_refusal(std::string_view sheet_where, std::string_view where);

}  // namespace palisor::exports
