// The bounded queue of one child program's replies: a channel (core/channel.hpp) from the child's
// stdout reader to the one request that waits for them, made with the reply bounds. The reader
// queues each reply with push_out_oldest, weighed by the bytes of its line, so a child that floods
// its output while nobody reads costs at most kReplyQueueItems items and kReplyQueueBytes bytes;
// the request drops what nobody awaited with discard_unclaimed before it is written. Any thread.
#pragma once

#include "core/channel.hpp"

#include <cstddef>

namespace palisor::sidecar {

inline constexpr std::size_t kReplyQueueItems = 64;
inline constexpr std::size_t kReplyQueueBytes = 64u * 1024 * 1024;
inline constexpr ChannelBounds kReplyQueueBounds{kReplyQueueItems, kReplyQueueBytes};

// Channel<T> whose make() gives the reply bounds; its Sender and Receiver are the channel's own.
template <class T>
struct ReplyQueue : Channel<T> {
  static std::pair<typename Channel<T>::Sender, typename Channel<T>::Receiver> make() {
    return Channel<T>::make(kReplyQueueBounds);
  }
};

}  // namespace palisor::sidecar
