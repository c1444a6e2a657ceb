// A GInputStream over a FileBody: WebKit takes an asset answer's bytes from it as it sends them,
// so an answer of any size holds only the piece being read. GLib runs the reads one at a time,
// on its worker threads.
#pragma once

#include "platform/shell/file_body.hpp"

#include <gio/gio.h>

#include <memory>

namespace palisor::shell {

// A new stream (a full reference) that reads `body` to its end.
GInputStream* file_body_stream_new(std::shared_ptr<FileBody> body);

}  // namespace palisor::shell
