/*
 * Wraps a FileBody as a GObject input stream, so that GIO's read and close calls reach the file.
 * The constructor function puts a heap-allocated shared_ptr in the instance, reads go through it,
 * and whichever of close and finalize comes first deletes it.
 */
#include "platform/shell/gtk/file_body_stream.hpp"

#include <span>

namespace {

struct FileBodyStream {
  GInputStream parent;
  // A raw pointer, because GObject allocates the instance as plain memory and runs no C++
  // constructor or destructor on it.
  std::shared_ptr<palisor::shell::FileBody>* body;  // owned; null once closed
};

struct FileBodyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(FileBodyStream, file_body_stream, G_TYPE_INPUT_STREAM)

FileBodyStream* as_stream(GInputStream* stream) { return reinterpret_cast<FileBodyStream*>(stream); }

gssize read_body(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  FileBodyStream* self = as_stream(stream);
  // A closed stream reads as ended, since 0 means end of stream to GIO.
  if (self->body == nullptr) return 0;
  auto got = (*self->body)->read(std::span<char>(static_cast<char*>(buffer), count));
  if (!got) {
    // The message goes through "%s" so that a percent sign in it is not taken as a format.
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", got.error().message.c_str());
    return -1;
  }
  return static_cast<gssize>(*got);
}

// The file is closed as soon as the stream is, not when its last reference goes.
gboolean close_body(GInputStream* stream, GCancellable*, GError**) {
  FileBodyStream* self = as_stream(stream);
  delete self->body;
  self->body = nullptr;
  return TRUE;
}

void finalize_body(GObject* object) {
  FileBodyStream* self = reinterpret_cast<FileBodyStream*>(object);
  // After a close this deletes null, which does nothing; a stream never closed lets go of its body
  // here.
  delete self->body;
  self->body = nullptr;
  // GObject requires the parent's finalize to run last, as it frees what the base classes hold.
  G_OBJECT_CLASS(file_body_stream_parent_class)->finalize(object);
}

void file_body_stream_class_init(FileBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize_body;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_body;
  G_INPUT_STREAM_CLASS(klass)->close_fn = close_body;
}

void file_body_stream_init(FileBodyStream* self) { self->body = nullptr; }

}  // namespace

namespace palisor::shell {

GInputStream* file_body_stream_new(std::shared_ptr<FileBody> body) {
  auto* stream = static_cast<FileBodyStream*>(g_object_new(file_body_stream_get_type(), nullptr));
  stream->body = new std::shared_ptr<FileBody>(std::move(body));
  return G_INPUT_STREAM(stream);
}

}  // namespace palisor::shell
