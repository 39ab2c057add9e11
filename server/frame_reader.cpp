#include "server/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace salvo::server {

namespace {

constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr uint16_t kProtocolError = 1002, kInvalidPayload = 1007, kTooBig = 1009;

// Close codes a peer may send: the defined ones but those only an endpoint
// reports to itself (1005, 1006, 1015) or reserved (1004, 1014, 1016-2999).
bool ValidCloseCode(uint16_t c) {
  if (c >= 1000 && c <= 1003) return true;
  if (c >= 1007 && c <= 1013) return true;
  return c >= 3000 && c <= 4999;
}

struct Utf8State {
  uint8_t need = 0, lo = 0x80, hi = 0xbf;
  // False at the first byte that cannot continue what came before.
  bool Step(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (need == 0) {
        // Eight ASCII bytes at a time: JSON is mostly ASCII.
        while (i + 8 <= n) {
          uint64_t w;
          std::memcpy(&w, p + i, 8);
          if (w & 0x8080808080808080ull) break;
          i += 8;
        }
        if (i == n) break;
        unsigned char b = p[i++];
        if (b < 0x80) continue;
        lo = 0x80;
        hi = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
          need = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
          need = 2;
          if (b == 0xe0) lo = 0xa0;  // overlong
          if (b == 0xed) hi = 0x9f;  // surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
          need = 3;
          if (b == 0xf0) lo = 0x90;  // overlong
          if (b == 0xf4) hi = 0x8f;  // past U+10FFFF
        } else {
          return false;
        }
        continue;
      }
      unsigned char b = p[i++];
      if (b < lo || b > hi) return false;
      --need;
      lo = 0x80;
      hi = 0xbf;
    }
    return true;
  }
};

}  // namespace

bool IsUtf8(std::string_view text) {
  Utf8State s;
  return s.Step(reinterpret_cast<const unsigned char*>(text.data()), text.size()) && s.need == 0;
}

bool FrameReader::CheckUtf8(const unsigned char* p, std::size_t n) {
  Utf8State s{utf8_need_, utf8_lo_, utf8_hi_};
  bool ok = s.Step(p, n);
  utf8_need_ = s.need;
  utf8_lo_ = s.lo;
  utf8_hi_ = s.hi;
  return ok;
}

void FrameReader::Unmask(unsigned char* p, std::size_t n) {
  // The key turned so that p[0] meets its byte at mask_at_, eight at a time.
  unsigned char key[8];
  for (int i = 0; i < 8; ++i) key[i] = mask_[(mask_at_ + i) & 3];
  uint64_t k;
  std::memcpy(&k, key, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i & 7];
  mask_at_ = static_cast<uint8_t>((mask_at_ + n) & 3);
}

FrameReader::Result FrameReader::Fail(uint16_t code, std::size_t used) {
  failed_ = true;
  error_ = code;
  Release();
  return {Event::kError, used};
}

void FrameReader::Release() {
  std::string().swap(gathered_);
  std::string().swap(control_buf_);
  message_ = {};
  control_ = {};
}

bool FrameReader::HeaderDone() {
  const unsigned char b0 = head_[0], b1 = head_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0f;
  if (b0 & 0x70) return false;        // reserved bits: no extension was agreed
  if (!(b1 & 0x80)) return false;     // a client's frames are masked
  const unsigned len7 = b1 & 0x7f;
  uint64_t len = len7;
  std::size_t at = 2;
  if (len7 == 126) {
    len = (uint64_t{head_[2]} << 8) | head_[3];
    at = 4;
    if (len < 126) return false;  // not the shortest form
  } else if (len7 == 127) {
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | head_[i];
    at = 10;
    if (len <= 0xffff || (len >> 63)) return false;
  }
  std::memcpy(mask_, head_ + at, 4);
  mask_at_ = 0;
  payload_left_ = len;
  switch (opcode_) {
    case kContinuation:
      if (msg_opcode_ == 0) return false;
      break;
    case kText:
    case kBinary:
      if (msg_opcode_ != 0) return false;
      msg_opcode_ = opcode_;
      message_size_ = 0;
      utf8_need_ = 0;
      break;
    case kClose:
    case kPing:
    case kPong:
      return fin_ && len <= 125;
    default:
      return false;
  }
  return true;
}

// What the last event handed out goes; a message still being gathered stays.
void FrameReader::Trim() {
  if (msg_opcode_ == 0) std::string().swap(gathered_);
  if (!in_payload_ || opcode_ < kClose) std::string().swap(control_buf_);
  message_ = {};
  control_ = {};
}

FrameReader::Result FrameReader::Read(unsigned char* data, std::size_t n) {
  if (failed_) return {Event::kError, 0};
  Trim();
  std::size_t pos = 0;
  for (;;) {
    if (!in_payload_) {
      while (head_len_ < head_need_ && pos < n) {
        head_[head_len_++] = data[pos++];
        if (head_len_ == 2) {
          const unsigned len7 = head_[1] & 0x7f;
          // Unmasked, the header is refused as soon as that is seen.
          head_need_ = static_cast<uint8_t>(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0));
        }
      }
      if (head_len_ < head_need_) return {Event::kMore, pos};
      if (!HeaderDone()) return Fail(kProtocolError, pos);
      if (opcode_ < kClose) {
        // The limit is known from the header: nothing of a message too big is kept.
        if (payload_left_ > max_message_ - message_size_) return Fail(kTooBig, pos);
        message_size_ += static_cast<std::size_t>(payload_left_);
      }
      in_payload_ = true;
      payload_start_ = data + pos;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(payload_left_, n - pos));
    unsigned char* p = data + pos;
    Unmask(p, take);
    const bool control = opcode_ >= kClose;
    if (!control && msg_opcode_ == kText && !CheckUtf8(p, take)) return Fail(kInvalidPayload, pos + take);
    pos += take;
    payload_left_ -= take;
    // A frame that is a whole message, or a control frame, read within this
    // piece is handed out where it lies; anything else is gathered.
    const bool whole_here = payload_start_ != nullptr && fin_ && (control || opcode_ != kContinuation);
    if (!whole_here || payload_left_ > 0) {
      std::string& to = control ? control_buf_ : gathered_;
      if (payload_start_ != nullptr) {
        // The first bytes of this frame seen: copy from its start.
        if (to.empty() && !control && fin_ && opcode_ != kContinuation) to.reserve(take + payload_left_);
        to.append(reinterpret_cast<const char*>(payload_start_), static_cast<std::size_t>(data + pos - payload_start_));
        payload_start_ = nullptr;
      } else {
        to.append(reinterpret_cast<const char*>(p), take);
      }
    }
    if (payload_left_ > 0) return {Event::kMore, pos};

    // The frame is complete.
    in_payload_ = false;
    head_len_ = 0;
    head_need_ = 2;
    std::string_view payload = whole_here ? std::string_view(reinterpret_cast<const char*>(payload_start_),
                                                             static_cast<std::size_t>(data + pos - payload_start_))
                                          : std::string_view(control ? control_buf_ : gathered_);
    payload_start_ = nullptr;
    if (control) {
      control_ = payload;
      if (opcode_ == kPing) return {Event::kPing, pos};
      if (opcode_ == kPong) return {Event::kPong, pos};
      // A close: no code, or a valid code and a UTF-8 reason.
      if (payload.size() == 1) return Fail(kProtocolError, pos);
      close_code_ = 0;
      if (payload.size() >= 2) {
        close_code_ = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                            static_cast<unsigned char>(payload[1]));
        if (!ValidCloseCode(close_code_)) return Fail(kProtocolError, pos);
        if (!IsUtf8(payload.substr(2))) return Fail(kInvalidPayload, pos);
      }
      failed_ = true;  // nothing after a close is read
      return {Event::kClose, pos};
    }
    if (!fin_) {
      if (pos == n) return {Event::kMore, pos};
      continue;
    }
    if (msg_opcode_ == kText && utf8_need_ != 0) return Fail(kInvalidPayload, pos);
    message_text_ = msg_opcode_ == kText;
    msg_opcode_ = 0;
    message_ = payload;
    return {Event::kMessage, pos};
  }
}

}  // namespace salvo::server
