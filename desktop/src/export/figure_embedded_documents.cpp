/*
 * Splits a data: reference into views over its header, body and fragment, decodes the body to
 * bytes, and recognises SVG, CSS and gzip content from the header or from those bytes. A reference
 * goes through read_data_url first, and the resulting DataUrl then feeds data_url_bytes or
 * data_style_sheet. The DataUrl owns no text, so the reference it was read from must outlive it.
 * The two gzip functions work on decoded bytes in 64 KiB steps and are independent of the URL
 * code. Nothing here keeps state between calls.
 */
#include "export/figure_embedded_documents.hpp"

#include "export/figure_css_reading.hpp"
#include "export/figure_url_reading.hpp"
#include "platform/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <climits>
#include <limits>
#include <new>

#include <zlib.h>

namespace palisor::exports {
namespace {

bool is_url_tab_or_line_break(char c) { return c == '\t' || c == '\n' || c == '\r'; }

int url_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The header without a ";base64" at its end (spaces allowed before "base64", tabs and line breaks
// anywhere), or none when it has none.
std::optional<std::string_view> without_base64_suffix(std::string_view header) {
  // Matched backwards from the end of the header, ignoring case, so that tabs and line breaks
  // inside the word can be skipped. For "image/svg+xml; base64" the match stops at 15, the space
  // moves it to 14, the ';' is at 13, and "image/svg+xml" is returned.
  constexpr std::string_view kSuffix = "base64";
  std::size_t at = header.size();
  for (std::size_t matched = 0; matched < kSuffix.size();) {
    if (at == 0) return std::nullopt;
    const char c = header[--at];
    if (is_url_tab_or_line_break(c)) continue;
    if (ascii_lower(c) != kSuffix[kSuffix.size() - 1 - matched]) return std::nullopt;
    ++matched;
  }
  while (at > 0 && (header[at - 1] == ' ' || is_url_tab_or_line_break(header[at - 1]))) --at;
  // The ';' is required: a header that is only "base64" is left whole, and its body is then read
  // as plain percent-encoded text.
  if (at == 0 || header[at - 1] != ';') return std::nullopt;
  return header.substr(0, at - 1);
}

// The MIME type the header gives, in lower case ("image/svg+xml;charset=utf-8"), the default
// "text/plain;charset=us-ascii" when it gives none or none that parses.
std::string mime_type_of(std::string_view header) {
  std::string text;
  for (char c : header) {
    if (!is_url_tab_or_line_break(c)) text.push_back(ascii_lower(c));
  }
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Parameters without a type keep their values: ";charset=utf-8" becomes
  // "text/plain;charset=utf-8", which differs from the full default.
  if (!text.empty() && text.front() == ';') text.insert(0, "text/plain");
  const std::size_t slash = text.find('/');
  // find gives npos when there is no ';', and min turns that into the end of the text. The slash
  // must come before this end with something after it, so "image/" and "image;a/b" both fall back
  // to the default.
  const std::size_t end = std::min(text.find(';'), text.size());
  if (slash == std::string::npos || slash == 0 || slash + 1 >= end) return "text/plain;charset=us-ascii";
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

}  // namespace

std::optional<DataUrl> read_data_url(std::string_view reference) {
  while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);
  const auto scheme_end = after_data_scheme(reference);
  if (!scheme_end) return std::nullopt;
  const std::string_view after = *scheme_end;
  // Whichever comes first decides: in "data:image/png#a,b" the '#' precedes the comma, so the
  // comma belongs to the fragment and the reference is rejected.
  const std::size_t comma = after.find_first_of(",#");
  if (comma == std::string_view::npos || after[comma] != ',') return std::nullopt;
  DataUrl url;
  std::string_view header = after.substr(0, comma);
  if (const auto plain = without_base64_suffix(header)) {
    url.base64 = true;
    header = *plain;
  }
  url.header = header;
  url.body = after.substr(comma + 1);
  if (const std::size_t hash = url.body.find('#'); hash != std::string_view::npos) {
    url.fragment = true;
    // Taken before the body is cut, because the cut removes the fragment. A body of "x#a#b" leaves
    // "x" as the body and "b" as the id.
    url.fragment_id = url.body.substr(url.body.rfind('#') + 1);
    url.body = url.body.substr(0, hash);
  }
  return url;
}

// Decodes in one pass, handing each percent-decoded byte to take, and stops once at_most bytes are
// out. Text beyond that point is not examined, so a short prefix can succeed where decoding the
// whole body returns none.
std::optional<std::string> data_url_bytes(const DataUrl& url, std::size_t at_most) {
  std::string out;
  std::uint32_t bits = 0;
  int bit_count = 0;
  int padding = 0;
  // Each byte of the percent-decoded body, fed on to base64 when the body is base64.
  auto take = [&](unsigned char c) {
    if (!url.base64) {
      out.push_back(static_cast<char>(c));
      return true;
    }
    const int value = base64_value(c);
    if (value < 0) {
      // Reached after percent-decoding, so an escaped space such as %20 inside base64 is skipped
      // too.
      if (is_css_space(static_cast<char>(c))) return true;
      if (c == '=') {
        ++padding;
        return true;
      }
      return false;
    }
    // Once a '=' has been seen only whitespace or more '=' may follow, so "QQ==QQ" is refused.
    if (padding > 0) return false;
    // Four characters of 6 bits fill three bytes: "TWFu" has the values 19, 22, 5 and 46, which
    // make 0x4D616E, the bytes "Man".
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count == 24) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bit_count = 0;
      bits = 0;
    }
    return true;
  };
  const std::string_view body = url.body;
  for (std::size_t at = 0; at < body.size() && out.size() < at_most; ++at) {
    const char c = body[at];
    // Only raw tabs and line breaks are dropped here. An escaped one such as %0A is decoded below
    // and stays in a body that is not base64.
    if (is_url_tab_or_line_break(c)) continue;
    unsigned char byte = static_cast<unsigned char>(c);
    // A '%' without two hex digits after it is kept as a literal character, which a base64 body
    // then refuses.
    if (c == '%' && at + 2 < body.size() && url_hex_value(body[at + 1]) >= 0 && url_hex_value(body[at + 2]) >= 0) {
      byte = static_cast<unsigned char>(url_hex_value(body[at + 1]) * 16 + url_hex_value(body[at + 2]));
      at += 2;
    }
    if (!take(byte)) return std::nullopt;
  }
  if (out.size() >= at_most) {
    // A base64 group adds three bytes at once, so the output can pass the limit by up to two.
    out.resize(at_most);
    return out;
  }
  if (url.base64) {
    // Two characters left over carry one byte: "QQ==" gives bits 1040, and 1040 >> 4 is 65, 'A'.
    // Padding may be absent but not partial, and the four spare bits are dropped unchecked.
    if (bit_count == 12 && (padding == 0 || padding == 2)) {
      out.push_back(static_cast<char>(bits >> 4));
    } else if (bit_count == 18 && (padding == 0 || padding == 1)) {
      // Three characters left over carry two bytes: "QUI=" gives bits 66824, whose shifts by 10
      // and 2 yield 'A' and 'B'.
      out.push_back(static_cast<char>(bits >> 10));
      out.push_back(static_cast<char>(bits >> 2));
    } else if (bit_count != 0 || padding != 0) {
      return std::nullopt;
    }
  }
  return out;
}

bool is_svg_image(std::string_view header, std::string_view first_bytes) {
  // The full type is kept beside its essence because sniffing depends on the parameters: a header
  // of just "text/plain" is not the default with its charset, so it is not sniffed.
  const std::string mime = mime_type_of(header);
  const std::string_view essence = std::string_view(mime).substr(0, mime.find(';'));
  static constexpr std::array<std::string_view, 6> kSvgTypes = {
      "image/svg+xml", "image/svg", "image/svg-xml", "image/vnd.adobe.svg+xml", "text/xml-svg",
      "image/svg+xml-compressed"};
  if (std::find(kSvgTypes.begin(), kSvgTypes.end(), essence) != kSvgTypes.end()) return true;
  // A URL that names no type is sniffed by its bytes; any other type is loaded as that type.
  if (mime != "text/plain;charset=us-ascii") return false;
  const std::string_view sniffed = first_bytes.substr(0, kSniffedBytes);
  return sniffed.find("<svg") != std::string_view::npos || sniffed.find("<!DOCTYPE svg") != std::string_view::npos;
}

std::optional<std::string> data_style_sheet(const DataUrl& url) {
  const std::string mime = mime_type_of(url.header);
  if (std::string_view(mime).substr(0, mime.find(';')) != "text/css") return std::nullopt;
  auto bytes = data_url_bytes(url);
  // A charset parameter in the header has no influence; the bytes must be valid UTF-8 whatever it
  // says.
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  return bytes;
}

bool is_gzip(std::string_view bytes) {
  // The casts matter where char is signed, since 0x8b would otherwise compare as a negative
  // number.
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::expected<std::string, InflateFailure> inflated_gzip(std::string_view bytes, std::size_t at_most) {
  z_stream stream{};
  // 16 + the largest window: a gzip stream, its header and trailer checked.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::unexpected(InflateFailure::Corrupt);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max()));
  std::string out;
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  int status = Z_OK;
  while (status == Z_OK) {
    if (out.size() >= at_most) {
      // Full: one byte more would pass the bound, unless the stream ends here.
      char probe = 0;
      stream.next_out = reinterpret_cast<Bytef*>(&probe);
      stream.avail_out = 1;
      status = inflate(&stream, Z_NO_FLUSH);
      // An untouched probe byte means that only the end of the stream was left to read, so the
      // output is exactly at_most bytes and is accepted.
      if (status == Z_STREAM_END && stream.avail_out == 1) break;
      inflateEnd(&stream);
      return std::unexpected(status == Z_OK || status == Z_STREAM_END ? InflateFailure::TooLarge
                                                                      : InflateFailure::Corrupt);
    }
    const std::size_t room = std::min(kChunk, at_most - out.size());
    const std::size_t before = out.size();
    out.resize(before + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(room);
    status = inflate(&stream, Z_NO_FLUSH);
    // Cuts the output back to what inflate wrote, so that out.size() stays the true count for the
    // bound check and the next write position.
    out.resize(before + room - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) status = Z_DATA_ERROR;  // the stream stops short
    // With input still left, no progress is not fatal to zlib, so the loop goes on with fresh
    // output room.
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::unexpected(InflateFailure::Corrupt);
  return out;
}

std::string gzip_compressed(std::string_view bytes) {
  z_stream stream{};
  // 16 + the largest window: a gzip stream, with its header and trailer.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out;
  out.reserve(deflateBound(&stream, static_cast<uLong>(std::min<std::size_t>(bytes.size(), ULONG_MAX))));
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::size_t fed = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // New input is given only when the last piece is used up, because avail_in is a uInt and may
    // not hold the whole size.
    if (stream.avail_in == 0 && fed < bytes.size()) {
      const std::size_t piece = std::min<std::size_t>(bytes.size() - fed, std::numeric_limits<uInt>::max());
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    const std::size_t before = out.size();
    out.resize(before + kChunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(kChunk);
    // Z_FINISH is used once the last piece has been handed over and on every call after that, as
    // zlib requires. Empty input finishes from the first call and still gives a complete gzip
    // stream.
    status = deflate(&stream, fed == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    out.resize(before + kChunk - stream.avail_out);
    if (status == Z_STREAM_ERROR) break;
  }
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::bad_alloc();
  return out;
}

}  // namespace palisor::exports
