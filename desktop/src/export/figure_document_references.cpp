#include "export/figure_document_references.hpp"

#include <algorithm>
#include <array>

namespace palisor::exports {
namespace {

// librsvg 2.54.7, by the element or property that holds the reference.
constexpr auto references_table() {
  using enum ReferencePlace;
  using enum ReferenceAttributes;
  using enum ReferenceFragment;
  using enum ReferenceLoad;
  using enum ReferenceAction;
  return std::array{
      // <use>: the element named is drawn as a clone; without a fragment the href is an error.
      DocumentReference{Attribute, "use", Href, With, Element, Rewritten},
      DocumentReference{Attribute, "use", Href, Without, Nothing, Kept},
      // <image> (also `path`, which old Illustrator writes): an image; a data: URL with a fragment
      // is refused by librsvg's data: URL reading.
      DocumentReference{Attribute, "image", HrefOrPath, Without, Image, Rewritten},
      DocumentReference{Attribute, "image", HrefOrPath, With, Nothing, Kept},
      // <feImage>: the element named is drawn, or without a fragment the image.
      DocumentReference{Attribute, "feImage", HrefOrPath, With, Element, Rewritten},
      DocumentReference{Attribute, "feImage", HrefOrPath, Without, Image, Rewritten},
      // Gradients and patterns: the one named gives the attributes not set and its stops, or its
      // children; without a fragment the href is an error.
      DocumentReference{Attribute, "linearGradient", Href, With, Element, Rewritten},
      DocumentReference{Attribute, "linearGradient", Href, Without, Nothing, Kept},
      DocumentReference{Attribute, "radialGradient", Href, With, Element, Rewritten},
      DocumentReference{Attribute, "radialGradient", Href, Without, Nothing, Kept},
      DocumentReference{Attribute, "pattern", Href, With, Element, Rewritten},
      DocumentReference{Attribute, "pattern", Href, Without, Nothing, Kept},
      // <tref> (xlink:href alone): the characters of the element named, drawn in the tref's style.
      DocumentReference{Attribute, "tref", XLinkHref, With, Characters, Kept},
      DocumentReference{Attribute, "tref", XLinkHref, Without, Nothing, Kept},
      // <xi:include> (href without a namespace alone): parsed as XML into the figure, or as text; a
      // gzip-compressed document is no XML (librsvg's own error), nor is a URL with a fragment.
      DocumentReference{Attribute, "include", PlainHref, Without, Include, Rewritten, "xml"},
      DocumentReference{Attribute, "include", PlainHref, Without, Characters, Kept, "text"},
      DocumentReference{Attribute, "include", PlainHref, With, Nothing, Kept, "xml"},
      DocumentReference{Attribute, "include", PlainHref, With, Nothing, Kept, "text"},
      // url(…#x) in a property; a url() without a fragment is an error of the value.
      DocumentReference{Property, "fill", None, With, Element, Rewritten},
      DocumentReference{Property, "stroke", None, With, Element, Rewritten},
      DocumentReference{Property, "filter", None, With, Element, Rewritten},
      DocumentReference{Property, "mask", None, With, Element, Rewritten},
      DocumentReference{Property, "clip-path", None, With, Element, Rewritten},
      DocumentReference{Property, "marker-start", None, With, Element, Rewritten},
      DocumentReference{Property, "marker-mid", None, With, Element, Rewritten},
      DocumentReference{Property, "marker-end", None, With, Element, Rewritten},
      DocumentReference{StyleProperty, "marker", None, With, Element, Rewritten},
      // Style sheets of type text/css, their rules added at the reference; one that holds var() or a
      // document to rewrite is refused, and what it may declare (a custom property, a drop shadow's
      // colour) makes the figure's values it may reach unsure. With a fragment: an error.
      DocumentReference{SheetImport, "@import", None, Without, StyleSheet, Refused},
      DocumentReference{SheetImport, "@import", None, With, Nothing, Kept},
      DocumentReference{SheetLink, "xml-stylesheet", None, Without, StyleSheet, Refused},
      DocumentReference{SheetLink, "xml-stylesheet", None, With, Nothing, Kept},
  };
}

constexpr auto kReferences = references_table();

bool is_xinclude_row(const DocumentReference& row) { return row.place == ReferencePlace::Attribute && row.name == "include"; }

// Whether the row is one of the element's: an <xi:include> in XInclude's namespace, any other in
// SVG's (or none).
bool row_of_element(const DocumentReference& row, std::string_view uri, std::string_view local) {
  if (row.place != ReferencePlace::Attribute || row.name != local) return false;
  return is_xinclude_row(row) ? uri == kXIncludeNamespace : uri.empty() || uri == kSvgNamespace;
}

}  // namespace

ReferenceAttributes reference_attributes(std::string_view uri, std::string_view local) {
  const auto row = std::find_if(kReferences.begin(), kReferences.end(),
                                [&](const DocumentReference& r) { return row_of_element(r, uri, local); });
  return row == kReferences.end() ? ReferenceAttributes::None : row->attributes;
}

const SaxAttribute* reference_attribute(const SaxStart& tag, ReferenceAttributes attributes) {
  // As librsvg's set_href: href (and path) set the reference whatever came before, xlink:href only
  // when nothing did.
  const SaxAttribute* taken = nullptr;
  for (const SaxAttribute& attribute : tag.attributes) {
    const bool plain = attribute.uri.empty();
    const bool xlink = attribute.uri == kXLinkNamespace && attribute.local == "href";
    switch (attributes) {
      case ReferenceAttributes::None:
        return nullptr;
      case ReferenceAttributes::Href:
        if ((plain && attribute.local == "href") || (xlink && !taken)) taken = &attribute;
        break;
      case ReferenceAttributes::HrefOrPath:
        if ((plain && (attribute.local == "href" || attribute.local == "path")) || (xlink && !taken)) {
          taken = &attribute;
        }
        break;
      case ReferenceAttributes::PlainHref:
        if (plain && attribute.local == "href") taken = &attribute;
        break;
      case ReferenceAttributes::XLinkHref:
        if (xlink && !taken) taken = &attribute;
        break;
    }
  }
  return taken;
}

const DocumentReference* element_reference(std::string_view uri, std::string_view local, std::string_view parse,
                                           ReferenceFragment fragment) {
  for (const DocumentReference& row : kReferences) {
    if (row_of_element(row, uri, local) && row.fragment == fragment && (!is_xinclude_row(row) || row.condition == parse)) {
      return &row;
    }
  }
  return nullptr;
}

bool is_reference_property(std::string_view name, bool presentation) {
  return std::any_of(kReferences.begin(), kReferences.end(), [&](const DocumentReference& row) {
    return row.name == name && (row.place == ReferencePlace::Property || (row.place == ReferencePlace::StyleProperty && !presentation));
  });
}

const DocumentReference& style_sheet_reference(ReferencePlace place, ReferenceFragment fragment) {
  return *std::find_if(kReferences.begin(), kReferences.end(), [&](const DocumentReference& row) {
    return row.place == place && row.fragment == fragment;
  });
}

}  // namespace palisor::exports
