// Growing a string whose new characters the caller writes at once, without filling them first:
// what a large buffer read into or encoded into needs, where zero-filling costs a pass over it.
#pragma once

#include <cstddef>
#include <string>

namespace palisor {

// Makes `text` `size` characters long; characters past its old length are left unwritten for the
// caller to fill. libstdc++ 12 hands resize_and_overwrite's operation the grown capacity rather
// than the size asked for, so the size is given back explicitly.
inline void resize_uninitialized(std::string& text, std::size_t size) {
  text.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
}

}  // namespace palisor
