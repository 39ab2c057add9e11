// Reads a client's WebSocket frames (RFC 6455) from the bytes as they come,
// in pieces of any size: masked frames only, text and binary messages in
// one frame or fragmented, pings, pongs and closes between the fragments of
// a message; no extensions (permessage-deflate is never offered).
//
// A message read whole within the bytes handed in is unmasked in place and
// handed out as a view of them; one whose frames span several pieces is
// gathered in a buffer of its own, held only until the next call. Between
// messages the reader holds no buffer: its state is a few dozen bytes.
//
// What breaks the rules ends the reading with the close code to send:
// 1002 (an unmasked frame, reserved bits or opcodes, a fragmented or long
// control frame, a continuation without a message or a message inside
// another, a bad close frame), 1007 (text or a close reason that is not
// UTF-8) and 1009 (a message over the limit, told by the frame header).
//
// Threads: the connection's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace salvo::server {

class FrameReader {
 public:
  enum class Event : uint8_t {
    kMore,     // every byte used, nothing complete yet
    kMessage,  // a data message: message(), text()
    kPing,     // control(): the payload to answer in a pong
    kPong,
    kClose,    // close_code() (0: none given); control() holds the whole payload
    kError,    // error_code(); the reader reads nothing more
  };
  struct Result {
    Event event;
    std::size_t used;  // bytes of the piece read, up to the end of the event
  };

  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Reads from `data` up to the end of the next complete message or control
  // frame. The bytes are unmasked where they lie, so they must be writable
  // and are not the client's any more; what is left after `used` is to be
  // handed in again.
  Result Read(unsigned char* data, std::size_t n);

  // Valid until the next Read.
  std::string_view message() const { return message_; }
  bool text() const { return message_text_; }
  std::string_view control() const { return control_; }
  uint16_t close_code() const { return close_code_; }
  uint16_t error_code() const { return error_; }
  // Whether a message or control frame has been begun and not finished.
  bool mid_message() const { return head_len_ > 0 || in_payload_ || msg_opcode_ != 0; }
  // What the reader holds on the heap (the gathered message, a control payload).
  std::size_t held() const { return HeapBytes(gathered_) + HeapBytes(control_buf_); }
  // Gives back what the last event handed out (Read does it first anyway).
  void Trim();

  // What `s` holds apart from the string itself.
  static std::size_t HeapBytes(const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() : 0;
  }

 private:
  Result Fail(uint16_t code, std::size_t used);
  bool HeaderDone();  // false: failed
  void Unmask(unsigned char* p, std::size_t n);
  // Checks text bytes as UTF-8 across pieces; false at the first bad byte.
  bool CheckUtf8(const unsigned char* p, std::size_t n);
  Result FinishFrame(std::size_t used);
  void Release();

  std::size_t max_message_;
  std::string gathered_;     // a message's bytes read in earlier pieces
  std::string control_buf_;  // a control frame's payload split over pieces
  std::string_view message_, control_;
  uint64_t payload_left_ = 0;
  std::size_t message_size_ = 0;  // of the message being read, so far
  unsigned char head_[14] = {};
  unsigned char mask_[4] = {};
  uint8_t head_len_ = 0, head_need_ = 2;
  uint8_t mask_at_ = 0;     // where in the mask the next payload byte is
  uint8_t opcode_ = 0;      // of the frame being read
  uint8_t msg_opcode_ = 0;  // 1 or 2 while a message is in progress, else 0
  bool fin_ = false, in_payload_ = false, message_text_ = false, failed_ = false;
  // UTF-8 across pieces: continuation bytes still due and the next one's range.
  uint8_t utf8_need_ = 0, utf8_lo_ = 0x80, utf8_hi_ = 0xbf;
  uint16_t close_code_ = 0, error_ = 0;
  // Where the frame's payload began in this piece, when it began in it.
  const unsigned char* payload_start_ = nullptr;
};

// Whether `text` is UTF-8 (RFC 3629: no overlong forms, no surrogates).
bool IsUtf8(std::string_view text);

}  // namespace salvo::server
