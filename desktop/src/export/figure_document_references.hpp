// Every way librsvg 2.54.7 loads a document that a figure's markup references, read from its
// source (an element's href in structure.rs, image.rs, filters/image.rs, gradient.rs, pattern.rs,
// text.rs and xml/mod.rs; the url() of the properties of property_defs.rs that take one; @import in
// css.rs and the xml-stylesheet instruction in document.rs), one row each: where the reference
// stands, whether its data: URL has a fragment, how librsvg loads the document and what the rewrite
// does with it. The rewrite takes an element's reference for a document only through this table;
// in style="" and a sheet it reads the url() of every declaration, those of the properties the
// table names and any other, so a document there is never passed over. A figure is drawn without
// a base file, so librsvg loads nothing but data: URLs (export/figure_url_reading).
// Pure data and lookups, safe from any thread.
#pragma once

#include "export/figure_sax_reading.hpp"

#include <cstdint>
#include <string_view>

namespace palisor::exports {

// Where a reference stands.
enum class ReferencePlace : std::uint8_t {
  Attribute,      // an attribute of the element, one of `attributes`
  Property,       // a url() of the property: a presentation attribute, style="" or a sheet's rule
  StyleProperty,  // a url() of the property in style="" or a sheet's rule: it has no presentation attribute
  SheetImport,    // an @import of a style sheet
  SheetLink,      // an xml-stylesheet instruction of type text/css
};

// Which of an element's attributes librsvg takes its reference from.
enum class ReferenceAttributes : std::uint8_t {
  None,
  Href,        // href, else xlink:href
  HrefOrPath,  // the last of href and path, else xlink:href
  PlainHref,   // href without a namespace alone
  XLinkHref,   // xlink:href alone
};

// Whether the data: URL has a fragment naming an element ("data:…#x"). One whose fragment names
// nothing ("data:…#") loads nothing anywhere (librsvg refuses the figure for an <xi:include>).
enum class ReferenceFragment : std::uint8_t { Without, With };

// How librsvg loads the document.
enum class ReferenceLoad : std::uint8_t {
  Nothing,     // it loads nothing: the reference is an error, or names nothing it takes
  Image,       // an image through gdk-pixbuf; an SVG image is a document librsvg draws at its own size
  Include,     // parsed as XML into the figure: its elements are the figure's, in its cascade
  Element,     // a document of its own, loaded for the element the fragment names, in its own cascade
  Characters,  // characters only: of the element the fragment names, or the document as text
  StyleSheet,  // a style sheet, when its type is text/css
};

// What the rewrite does with the document.
enum class ReferenceAction : std::uint8_t {
  Kept,       // left as written: nothing the rewrite changes reaches what librsvg draws of it
  Rewritten,  // read and rewritten as the figure is, or the figure refused by what it holds
  Refused,    // the figure refused, by place, when the document holds what the rewrite changes
};

struct DocumentReference {
  ReferencePlace place;
  std::string_view name;  // the element's local name (SVG, or XInclude's "include"), or the property
  ReferenceAttributes attributes;
  ReferenceFragment fragment;
  ReferenceLoad load;
  ReferenceAction action;
  std::string_view condition = {};  // for an <xi:include>, its parse attribute ("xml" when absent)
};

// The attributes the element (its namespace's URI and local name) takes a reference from; None
// for an element that takes none.
ReferenceAttributes reference_attributes(std::string_view uri, std::string_view local);

// The start tag's attribute librsvg takes the reference from, or none.
const SaxAttribute* reference_attribute(const SaxStart& tag, ReferenceAttributes attributes);

// The row of a data: URL in the element's reference attribute; `parse` is an <xi:include>'s parse
// attribute ("xml" when absent). None when the table has none: librsvg loads nothing there.
const DocumentReference* element_reference(std::string_view uri, std::string_view local, std::string_view parse,
                                           ReferenceFragment fragment);

// Whether librsvg takes a url() of this property for a reference, in a presentation attribute
// (`presentation`) or in style="" and a sheet's rule.
bool is_reference_property(std::string_view name, bool presentation);

// The row of a style sheet a data: URL names through an @import or an instruction.
const DocumentReference& style_sheet_reference(ReferencePlace place, ReferenceFragment fragment);

}  // namespace palisor::exports
