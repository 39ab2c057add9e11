/*
 * Steps through the stream with a small state machine that gathers header bytes one at a time,
 * skips payloads in blocks and counts finished messages, which MessageTaken then compares with the
 * messages handed out.
 */
#include "server/frame_boundaries.h"

#include <algorithm>

namespace salvo::server {

void FrameBoundaries::FrameDone() {
  if (ends_message_) {
    ++messages_;
    last_message_end_ = read_;
  }
  in_payload_ = false;
  head_len_ = 0;
  head_need_ = 2;
}

void FrameBoundaries::Feed(const unsigned char* bytes, std::size_t n) {
  while (n > 0) {
    if (in_payload_) {
      std::size_t skip = static_cast<std::size_t>(std::min<uint64_t>(payload_left_, n));
      payload_left_ -= skip;
      read_ += skip;
      bytes += skip;
      n -= skip;
      if (payload_left_ == 0) FrameDone();
      continue;
    }
    head_[head_len_++] = *bytes++;
    ++read_;
    --n;
    if (head_len_ == 2) {
      unsigned len7 = head_[1] & 0x7f;
      // A masked frame with len7 at 126 needs 2 + 2 + 4 = 8 bytes; the longest header, 14, just
      // fills head_.
      head_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
    }
    if (head_len_ < head_need_) continue;
    // The whole header: FIN ends a message unless this is a control frame
    // (opcodes 8 and up), which may come between a message's fragments.
    ends_message_ = (head_[0] & 0x80) && (head_[0] & 0x08) == 0;
    unsigned len7 = head_[1] & 0x7f;
    uint64_t len = len7;
    if (len7 >= 126) {
      len = 0;
      for (std::size_t i = 2; i < (len7 == 126 ? 4u : 10u); ++i) len = (len << 8) | head_[i];
    }
    payload_left_ = len;
    in_payload_ = true;
    // With no payload, no later byte would end this frame.
    if (len == 0) FrameDone();
  }
}

bool FrameBoundaries::MessageTaken() {
  ++taken_;
  // Equal counts mean the message just taken is the last one read whole, so only then does
  // last_message_end_ belong to it.
  if (messages_ != taken_) return true;
  return read_ > last_message_end_;
}

}  // namespace salvo::server
