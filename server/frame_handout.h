// Hands frames that leave together (what one commit releases, or one turn of
// the tree that needed no commit) to their connections.
//
// Connections that live on one context's thread (Connection::home()) get
// theirs from that thread: the frames are grouped by context in the order
// they were added, and each context gets one post that stages every frame of
// its connections and then sends each of those connections once. So a batch
// wakes each thread at most once, and the work per connection (queueing,
// the frames' headers, the write) runs on the connections' own threads side
// by side, with nothing locked per connection. Connections without a home
// get theirs in one DeliverAll each, from the calling thread.
//
// A small batch (at most kWriteNowMax frames: one or two commits' worth at a
// moderate rate) wakes no thread at all where it can: each connection is
// first asked to write its share at once, on the sending thread
// (Connection::WriteNow, one non-blocking write), which it does when it has
// nothing queued, in flight or posted; only what is left goes to the
// contexts. A big batch goes to the contexts whole: written by one thread,
// its writes would wait for each other.
//
// Order: a context runs what is posted to it in the order posted, so a
// connection gets its frames in the order they were added, and the frames
// of a batch sent after another's Send has returned come after them. A
// frame is written at once only when everything before it is out, and a
// frame that waits for a post holds its place (Connection::Reserve), so no
// later one is written at once before it. A connection that closes before
// its thread takes the frames up drops them there (it is kept alive until
// then).
//
// One FrameHandout is meant to be kept and sent again and again: it keeps
// its groups, and each group's next batch is reserved at once at the size
// of its last one, so a commit's frames cost one allocation a context (that
// block is handed with the post, and freed by the context's thread).
//
// Threads: one FrameHandout is filled and sent on one thread at a time, and
// one Send at a time in the whole server (the committer's, or the tree's
// while nothing is being committed).
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <vector>

#include "server/connection.h"

namespace salvo::server {

class FrameHandout {
 public:
  void Add(std::shared_ptr<Connection> to, OutFrame frame, bool answer);
  // Hands out everything added and empties the handout.
  void Send();
  bool empty() const { return frames_ == 0; }

  // The most frames a batch may have to be written by the sending thread.
  static constexpr std::size_t kWriteNowMax = 32;

 private:
  struct Entry {
    std::shared_ptr<Connection> to;
    Delivery delivery;
  };
  struct Group {
    boost::asio::io_context* home = nullptr;  // null: connections without a home
    std::vector<Entry> entries;
    std::size_t last = 0;  // how many frames its last batch had
  };
  // Writes each connection's frames at once where it takes them, and drops
  // those from `entries`; the rest keep their places.
  static void WriteNow(std::vector<Entry>& entries);
  // On the group's context: stages every frame, then sends each connection.
  static void Run(std::vector<Entry>& entries);
  static void DeliverEach(std::vector<Entry>& entries);

  std::vector<Group> groups_;  // a few: one per context, kept across batches
  std::size_t last_ = 0;       // the group of the last frame added
  std::size_t frames_ = 0;
};

}  // namespace salvo::server
