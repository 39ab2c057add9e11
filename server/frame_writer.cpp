#include "server/frame_writer.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace salvo::server {
namespace net = boost::asio;

namespace {
constexpr uint8_t kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;
// A keep-alive ping: no payload.
constexpr unsigned char kPingFrame[2] = {0x80 | kPing, 0};
}  // namespace

// A write's block: this header, then its buffers, then the frame headers,
// sized for the write (a write of a few frames takes a few hundred bytes,
// which the allocator's thread cache keeps; one of kMaxBuffers about 1.4 KiB).
struct FrameWriter::Batch {
  std::string control;
  std::size_t frames = 0;
  std::size_t count = 0;
  std::size_t capacity = 0;   // buffers
  std::size_t head_room = 0;  // frame headers
  bool close = false;
  net::const_buffer* buffers = nullptr;
  unsigned char (*heads)[10] = nullptr;

  void Add(const void* data, std::size_t size) {
    assert(count < capacity);
    if (size > 0) buffers[count++] = net::const_buffer(data, size);
  }
};

void FrameWriter::BatchDeleter::operator()(Batch* b) const {
  b->~Batch();
  ::operator delete(static_cast<void*>(b));
}

FrameWriter::BatchPtr FrameWriter::NewBatch(std::size_t buffers, std::size_t heads) {
  static_assert(sizeof(Batch) % alignof(net::const_buffer) == 0);
  void* at = ::operator new(sizeof(Batch) + buffers * sizeof(net::const_buffer) + heads * 10);
  BatchPtr b(new (at) Batch);
  b->capacity = buffers;
  b->head_room = heads;
  b->buffers = reinterpret_cast<net::const_buffer*>(static_cast<char*>(at) + sizeof(Batch));
  b->heads = reinterpret_cast<unsigned char(*)[10]>(b->buffers + buffers);
  return b;
}

FrameWriter::FrameWriter() = default;
FrameWriter::~FrameWriter() = default;

std::size_t FrameWriter::Header(unsigned char out[10], uint8_t opcode, uint64_t size) {
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
  return 10;
}

void FrameWriter::Pong(std::string_view payload) {
  if (close_queued()) return;
  if (payload.size() > 125) payload = payload.substr(0, 125);
  if (pong_) control_.erase(0, 2 + static_cast<unsigned char>(control_[1]));
  unsigned char head[10];
  std::size_t n = Header(head, kPong, payload.size());
  std::string frame(reinterpret_cast<const char*>(head), n);
  frame.append(payload);
  control_.insert(0, frame);
  pong_ = true;
}

void FrameWriter::Ping() {
  if (!close_queued()) ping_ = true;
}

void FrameWriter::Close(uint16_t code, std::string_view reason) {
  if (close_queued()) return;
  std::string payload;
  if (code != 0) {
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    payload.append(reason.substr(0, 123));
  }
  unsigned char head[10];
  std::size_t n = Header(head, kClose, payload.size());
  control_.append(reinterpret_cast<const char*>(head), n);
  control_.append(payload);
  close_state_ = CloseState::kQueued;
}

std::size_t FrameWriter::Gather(const OutFrame& f, unsigned char head[10], net::const_buffer* out) {
  std::size_t n = 0;
  auto add = [&](const void* data, std::size_t size) {
    if (size > 0) out[n++] = net::const_buffer(data, size);
  };
  if (!f.raw) add(head, Header(head, kText, f.size()));
  add(f.head->data(), f.head->size());
  if (f.body) add(f.body->data(), f.body->size());
  add(f.tail.data(), f.tail.size());
  return n;
}

bool FrameWriter::HasWork(const FrameQueue& queue) const {
  if (writing()) return false;
  if (!control_.empty() || ping_) return true;
  return !queue.empty() && (!close_queued() || queue.at(0).raw);
}

std::span<const net::const_buffer> FrameWriter::Build(const FrameQueue& queue) {
  assert(!writing());
  // The most a write may take: three control frames, a raw frame's three
  // buffers, and every frame queued at up to four (a frame has two at least,
  // so at most half of kMaxBuffers frames fit).
  const std::size_t frames = queue.size(), most = 3 + 3 + kFrameBuffers * frames;
  batch_ = NewBatch(std::min(most, kMaxBuffers), std::min(frames, kMaxBuffers / 2));
  Batch& b = *batch_;
  // The pong comes first in `control_` and the close last, so the ping goes
  // between them.
  b.control = std::move(control_);
  control_.clear();
  // The peer is inside the frame a raw one ends: it goes before all else.
  std::size_t first = 0;
  if (!queue.empty() && queue.at(0).raw) {
    b.count += Gather(queue.at(0), nullptr, b.buffers + b.count);
    b.frames = first = 1;
  }
  std::size_t pong_size = pong_ ? 2 + static_cast<unsigned char>(b.control[1]) : 0;
  b.Add(b.control.data(), pong_size);
  if (ping_) b.Add(kPingFrame, sizeof kPingFrame);
  b.Add(b.control.data() + pong_size, b.control.size() - pong_size);
  pong_ = ping_ = false;
  if (close_state_ == CloseState::kQueued) {
    close_state_ = CloseState::kInWrite;
    b.close = true;
  } else if (close_state_ == CloseState::kNone) {
    for (std::size_t i = first; i < queue.size(); ++i) {
      if (b.count + kFrameBuffers > b.capacity || b.frames >= b.head_room) break;
      b.count += Gather(queue.at(i), b.heads[b.frames], b.buffers + b.count);
      ++b.frames;
    }
  }
  return {b.buffers, b.count};
}

std::size_t FrameWriter::in_write() const { return batch_ ? batch_->frames : 0; }

std::size_t FrameWriter::Done() {
  std::size_t frames = in_write();
  if (batch_ && batch_->close) close_state_ = CloseState::kSent;
  batch_.reset();
  return frames;
}

}  // namespace salvo::server
