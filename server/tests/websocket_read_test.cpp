// The WebSocket read path: how frames are followed in the byte stream, the
// outgoing queue's storage, and real sessions fed frames byte by byte, in
// bursts, fragmented, at the frame limit, then left idle.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/frame_queue.h"
#include "server/frame_reader.h"
#include "server/frame_writer.h"
#include "server/tests/test_support.h"
#include "tests/support/server_process.h"
#include "server/websocket_session.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr unsigned char kText = 0x1, kBinary = 0x2, kContinuation = 0x0, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// One client frame (masked, as clients must), with the payload length in
// the shortest form unless `wide` asks for the 64-bit one.
std::string Frame(unsigned char opcode, bool fin, const std::string& payload, bool wide = false) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint64_t n = payload.size();
  if (n < 126 && !wide) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff && !wide) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  for (unsigned char m : mask) f.push_back(static_cast<char>(m));
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

std::string Text(const std::string& payload) { return Frame(kText, true, payload); }

// ---- reading frames --------------------------------------------------------------

std::string Binary(const std::string& payload) { return Frame(kBinary, true, payload); }
std::string CloseFrame(int code, const std::string& reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  return Frame(kClose, true, p + reason);
}
// A frame as a client that breaks the rules would send it: `b0` and `b1`
// are the first two bytes as given (mask bit included or not).
std::string RawFrame(unsigned char b0, unsigned char b1, const std::string& rest) {
  return std::string{static_cast<char>(b0), static_cast<char>(b1)} + rest;
}

// What a reader makes of `stream` fed in pieces of `chunk` (0: whole), as
// "text:...", "binary:...", "ping:...", "pong:...", "close:CODE:REASON" and
// "error:CODE", up to the first close or error.
std::vector<std::string> ReadAll(const std::string& stream, std::size_t chunk, std::size_t limit = 1000) {
  FrameReader reader(limit);
  std::vector<std::string> events;
  std::string bytes = stream;  // unmasked in place
  const std::size_t step = chunk ? chunk : std::max<std::size_t>(bytes.size(), 1);
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    auto* piece = reinterpret_cast<unsigned char*>(bytes.data() + at);
    const std::size_t n = std::min(step, bytes.size() - at);
    std::size_t used = 0;
    while (used < n) {
      FrameReader::Result r = reader.Read(piece + used, n - used);
      used += r.used;
      using E = FrameReader::Event;
      switch (r.event) {
        case E::kMore:
          break;
        case E::kMessage:
          events.push_back((reader.text() ? "text:" : "binary:") + std::string(reader.message()));
          break;
        case E::kPing:
          events.push_back("ping:" + std::string(reader.control()));
          break;
        case E::kPong:
          events.push_back("pong:" + std::string(reader.control()));
          break;
        case E::kClose:
          events.push_back("close:" + std::to_string(reader.close_code()) + ":" +
                           std::string(reader.control().substr(std::min<std::size_t>(2, reader.control().size()))));
          return events;
        case E::kError:
          events.push_back("error:" + std::to_string(reader.error_code()));
          return events;
      }
    }
  }
  reader.Trim();
  EXPECT_EQ(reader.held(), 0u) << "a reader between messages holds nothing";
  return events;
}

TEST(FrameReader, ReadsEveryShapeOfFramesInEverySplit) {
  const std::string mid(300, 'm');       // a 16-bit length
  const std::string big(70000, 'b');     // a 64-bit length
  const std::string at_limit(1000, 'l');  // the reader's limit below
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  } cases[] = {
      {"one message", Text("{\"op\":\"get\"}"), {"text:{\"op\":\"get\"}"}},
      {"an empty message, then a binary one", Text("") + Binary("\x01\x02"), {"text:", "binary:\x01\x02"}},
      {"16-bit length", Text(mid), {"text:" + mid}},
      {"fragments with a ping and a pong between",
       Frame(kText, false, "ab") + Frame(kPing, true, "p") + Frame(kContinuation, false, "") +
           Frame(kPong, true, "q") + Frame(kContinuation, true, "cd") + Text("next"),
       {"ping:p", "pong:q", "text:abcd", "text:next"}},
      {"a character split between fragments", Frame(kText, false, "\xc3") + Frame(kContinuation, true, "\xa9!"),
       {"text:\xc3\xa9!"}},
      {"four-byte characters", Text("\xf0\x9f\x8e\xaf \xf4\x8f\xbf\xbf"), {"text:\xf0\x9f\x8e\xaf \xf4\x8f\xbf\xbf"}},
      {"a message at the limit in fragments",
       Frame(kText, false, at_limit.substr(0, 600)) + Frame(kContinuation, true, at_limit.substr(600)),
       {"text:" + at_limit}},
      {"a close with code and reason", Text("x") + CloseFrame(1000, "bye") + Text("after"), {"text:x", "close:1000:bye"}},
      {"a close without payload", Frame(kClose, true, ""), {"close:0:"}},
      {"a close with an application's code", CloseFrame(4000, ""), {"close:4000:"}},
      // Refused: 1002, 1007, 1009.
      {"an unmasked frame", RawFrame(0x81, 0x02, "hi"), {"error:1002"}},
      {"a reserved bit", RawFrame(0xc1, 0x80, std::string(4, '\0')), {"error:1002"}},
      {"an unknown opcode", Frame(0x3, true, "x"), {"error:1002"}},
      {"a fragmented ping", Frame(kPing, false, "x"), {"error:1002"}},
      {"a ping over 125 bytes", Frame(kPing, true, std::string(126, 'p')), {"error:1002"}},
      {"a continuation without a message", Frame(kContinuation, true, "x"), {"error:1002"}},
      {"a message inside a message", Frame(kText, false, "a") + Text("b"), {"error:1002"}},
      {"a 16-bit length that fits in 7 bits", RawFrame(0x81, 0x80 | 126, std::string("\x00\x05", 2) + "mask" + "hello"),
       {"error:1002"}},
      {"a close of one byte", Frame(kClose, true, "x"), {"error:1002"}},
      {"a close code only an endpoint may report", CloseFrame(1005, ""), {"error:1002"}},
      {"a close reason that is not UTF-8", CloseFrame(1000, "\xff"), {"error:1007"}},
      {"text that is not UTF-8, after a good message", Text("ok") + Text("a\xc0\xafz"), {"text:ok", "error:1007"}},
      {"a surrogate", Text("\xed\xa0\x80"), {"error:1007"}},
      {"past U+10FFFF", Text("\xf4\x90\x80\x80"), {"error:1007"}},
      {"a character cut at the message's end", Text("ab\xe2\x82"), {"error:1007"}},
      {"bad UTF-8 in a binary message is its business", Binary("\xff\xfe"), {"binary:\xff\xfe"}},
      {"one byte over the limit", Text(at_limit + "x"), {"error:1009"}},
      {"fragments that add up to over the limit",
       Frame(kText, false, at_limit) + Frame(kContinuation, true, "x"), {"error:1009"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {0, 1, 3, 7, 64}) {
      EXPECT_EQ(ReadAll(c.stream, chunk), c.events) << c.name << ", in pieces of " << chunk;
    }
  }
  // A 64-bit length, and the limit taken from the frame's header before
  // its payload has come.
  EXPECT_EQ(ReadAll(Text(big), 4096, 100000), std::vector<std::string>{"text:" + big});
  EXPECT_EQ(ReadAll(Text(big).substr(0, 20), 0, 1000), std::vector<std::string>{"error:1009"});
}

TEST(FrameReader, AMessageWholeInOnePieceIsHandedOutWhereItLies) {
  FrameReader reader(1000);
  std::string bytes = Text("first") + Text("second");
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  FrameReader::Result r = reader.Read(data, bytes.size());
  ASSERT_EQ(r.event, FrameReader::Event::kMessage);
  EXPECT_EQ(reader.message(), "first");
  EXPECT_EQ(static_cast<const void*>(reader.message().data()), static_cast<const void*>(data + 6));
  EXPECT_EQ(reader.held(), 0u);
  r = reader.Read(data + r.used, bytes.size() - r.used);
  ASSERT_EQ(r.event, FrameReader::Event::kMessage);
  EXPECT_EQ(reader.message(), "second");
  // Split: gathered, and given back at the next read.
  std::string split = Text(std::string(200, 's'));
  auto* s = reinterpret_cast<unsigned char*>(split.data());
  EXPECT_EQ(reader.Read(s, 50).event, FrameReader::Event::kMore);
  EXPECT_GE(reader.held(), 200u);
  EXPECT_EQ(reader.Read(s + 50, split.size() - 50).event, FrameReader::Event::kMessage);
  EXPECT_EQ(reader.message(), std::string(200, 's'));
  EXPECT_FALSE(reader.mid_message());
  std::string next = Text("n");
  EXPECT_EQ(reader.Read(reinterpret_cast<unsigned char*>(next.data()), next.size()).event,
            FrameReader::Event::kMessage);
  EXPECT_EQ(reader.held(), 0u);
}

// ---- writing frames --------------------------------------------------------------

// Server frames (unmasked) back out of the bytes a write would send.
std::vector<std::pair<int, std::string>> ServerFrames(std::span<const net::const_buffer> buffers) {
  std::string bytes;
  for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
  std::vector<std::pair<int, std::string>> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[at]), b1 = static_cast<unsigned char>(bytes[at + 1]);
    EXPECT_EQ(b0 & 0xf0, 0x80) << "FIN, no reserved bits";
    EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
    uint64_t n = b1 & 0x7f;
    at += 2;
    if (n >= 126) {
      const std::size_t len = n == 126 ? 2 : 8;
      n = 0;
      for (std::size_t i = 0; i < len; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
      at += len;
    }
    frames.emplace_back(b0 & 0x0f, bytes.substr(at, n));
    at += n;
  }
  return frames;
}

TEST(FrameWriter, EncodesLengthsInTheirShortestForm) {
  struct Case {
    uint64_t size;
    std::string head;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    unsigned char out[10];
    std::size_t n = FrameWriter::Header(out, 0x1, c.size);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.head) << c.size;
  }
}

TEST(FrameWriter, AWriteTakesControlFramesFirstThenWholeQueuedFrames) {
  FrameQueue q;
  auto shared = std::make_shared<const std::string>(std::string(300, 'v'));
  q.push_back(OutFrame::Whole("{\"id\":1,\"ok\":true}"));
  q.push_back(OutFrame{std::make_shared<const std::string>("{\"listen\":2,\"value\":"), shared, "}", 100});
  FrameWriter w;
  w.Pong("old");
  w.Pong("latest");  // only the latest ping is answered
  w.Ping();
  ASSERT_TRUE(w.HasWork(q));
  auto frames = ServerFrames(w.Build(q));
  EXPECT_FALSE(w.HasWork(q)) << "one write at a time";
  using F = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(frames, (F{{kPong, "latest"},
                       {kPing, ""},
                       {kText, "{\"id\":1,\"ok\":true}"},
                       {kText, "{\"listen\":2,\"value\":" + *shared + "}"}}));
  EXPECT_EQ(w.in_write(), 2u);
  EXPECT_EQ(w.Done(), 2u);
  q.pop_front();
  q.pop_front();

  // More frames than one write's buffers: the rest waits for the next.
  for (int i = 0; i < 40; ++i) q.push_back(OutFrame::Whole(std::to_string(i)));
  std::size_t sent = 0;
  int writes = 0;
  while (w.HasWork(q)) {
    auto buffers = w.Build(q);
    EXPECT_LE(buffers.size(), FrameWriter::kMaxBuffers);
    for (const auto& [op, payload] : ServerFrames(buffers)) EXPECT_EQ(payload, std::to_string(sent++));
    for (std::size_t n = w.Done(); n > 0; --n) q.pop_front();
    ++writes;
  }
  EXPECT_EQ(sent, 40u);
  EXPECT_EQ(writes, 2);

  // After a close nothing more goes out, not even a queued frame.
  q.push_back(OutFrame::Whole("late"));
  w.Close(1008, "too many bad requests");
  w.Pong("x");
  EXPECT_EQ(ServerFrames(w.Build(q)), (F{{kClose, std::string("\x03\xf0", 2) + "too many bad requests"}}));
  EXPECT_FALSE(w.close_sent());
  EXPECT_EQ(w.Done(), 0u);
  EXPECT_TRUE(w.close_sent());
  EXPECT_FALSE(w.HasWork(q));
}

TEST(FrameWriter, TheRestOfAFrameAnotherWriteBeganGoesBeforeEverything) {
  // The peer is inside that frame: a control frame before its rest would
  // land inside it. What comes after the rest depends on the close.
  using F = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* name;
    bool close;
    F after;
  } cases[] = {
      {"control frames waiting", false, {{kPong, "p"}, {kPing, ""}, {kText, "next"}}},
      {"a close waiting", true, {{kPong, "p"}, {kPing, ""}, {kClose, std::string("\x03\xe8", 2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q;
    const std::string begun_elsewhere = "ue\":7}";
    OutFrame rest = OutFrame::Whole(begun_elsewhere);
    rest.raw = true;
    q.push_back(rest);
    q.push_back(OutFrame::Whole("next"));
    FrameWriter w;
    w.Pong("p");
    w.Ping();
    if (c.close) w.Close(1000, "");
    ASSERT_TRUE(w.HasWork(q));
    auto buffers = w.Build(q);
    std::string bytes;
    for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
    ASSERT_TRUE(bytes.starts_with(begun_elsewhere)) << bytes;
    std::string tail = bytes.substr(begun_elsewhere.size());
    EXPECT_EQ(ServerFrames(std::vector<net::const_buffer>{net::buffer(tail)}), c.after);
    // The rest counts as one of the queue's frames: the write carries it.
    EXPECT_EQ(w.Done(), c.close ? 1u : 2u);
  }
}

TEST(FrameWriter, EachWriteIsSizedToItsFramesAndCarriesOnlyThem) {
  // A write's buffers are sized to what is queued: from a lone control
  // frame to more frames than one write takes, each of four buffers (its
  // header, its own head, a shared body, the tail), behind a raw rest and
  // control frames. One writer, written down to empty each time, so every
  // write follows a bigger or smaller one.
  struct Case {
    const char* name;
    int frames;
    bool raw, pong, ping;
    int writes;
  } cases[] = {
      {"a pong alone", 0, false, true, false, 1},
      {"one frame", 1, false, false, false, 1},
      {"a raw rest, a pong, a ping and two frames", 2, true, true, true, 1},
      {"as many four-buffer frames as one write takes", 16, false, false, false, 1},
      {"one more than that", 17, false, false, false, 2},
      {"control frames and a raw rest take room too", 16, true, true, true, 2},
      {"one frame after all that", 1, false, true, false, 1},
      {"many", 70, false, false, true, 5},
  };
  auto body = std::make_shared<const std::string>("{\"n\":1}");
  FrameWriter w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q;
    const std::string rest = "st of a frame";
    if (c.raw) {
      OutFrame r = OutFrame::Whole(rest);
      r.raw = true;
      q.push_back(r);
    }
    std::vector<std::pair<int, std::string>> want;
    if (c.pong) {
      w.Pong("p");
      want.emplace_back(kPong, "p");
    }
    if (c.ping) {
      w.Ping();
      want.emplace_back(kPing, "");
    }
    for (int i = 0; i < c.frames; ++i) {
      std::string head = "{\"listen\":" + std::to_string(i) + ",\"value\":";
      q.push_back(OutFrame{std::make_shared<const std::string>(head), body, "}", 0});
      want.emplace_back(kText, head + *body + "}");
    }
    std::string bytes;
    int writes = 0;
    while (w.HasWork(q)) {
      auto buffers = w.Build(q);
      EXPECT_LE(buffers.size(), FrameWriter::kMaxBuffers);
      for (const auto& buffer : buffers) bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
      for (std::size_t n = w.Done(); n > 0; --n) q.pop_front();
      ++writes;
    }
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(writes, c.writes);
    if (c.raw) {
      ASSERT_TRUE(bytes.starts_with(rest)) << bytes;
      bytes.erase(0, rest.size());
    }
    EXPECT_EQ(ServerFrames(std::vector<net::const_buffer>{net::buffer(bytes)}), want);
    EXPECT_FALSE(w.close_queued());
  }
}

TEST(Utf8, RefusesOverlongFormsSurrogatesAndWhatIsPastUnicode) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"plain ascii, long enough for the fast path", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong three bytes
      {"\xf0\x8f\xbf\xbf", false},  // overlong four bytes
      {"\xed\xbf\xbf", false},      // surrogate
      {"\xf5\x80\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // a lone continuation
      {"abc\xe2\x82", false},       // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.ok) << c.text;
}

// ---- the outgoing queue --------------------------------------------------------

TEST(FrameQueue, HoldsNothingWhenEmptyAndDoesNotGrowWhileBusy) {
  FrameQueue q;
  for (int i = 0; i < 100; ++i) q.push_back(OutFrame::Whole(std::to_string(i)));
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(*q.front().head, std::to_string(i));
    q.pop_front();
  }
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 0u);

  // A queue that never empties: one frame in flight, one arriving, for long.
  q.push_back(OutFrame::Whole("first"));
  for (int i = 0; i < 10000; ++i) {
    q.push_back(OutFrame::Whole(std::to_string(i)));
    q.pop_front();
    ASSERT_EQ(q.size(), 1u);
    ASSERT_EQ(*q.front().head, std::to_string(i));
  }
  EXPECT_LE(q.capacity(), 64u);

  // Dropping from the back keeps the front (the frame being written).
  q.push_back(OutFrame::Whole("x"));
  q.push_back(OutFrame::Whole("y"));
  while (q.size() > 1) q.pop_back();
  EXPECT_EQ(*q.front().head, "9999");
  q.pop_back();
  EXPECT_EQ(q.capacity(), 0u);
}

// ---- real sessions -------------------------------------------------------------

// A client that writes raw frames (the handshake by hand), so frames can be
// split and joined as a test needs; answers are read as server frames.
class RawClient {
 public:
  // Over TLS when `tls` is given (a client context that trusts the server).
  explicit RawClient(unsigned short port, net::ssl::context* tls = nullptr) : socket_(ioc_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    socket_.set_option(tcp::no_delay(true), ec);
    if (tls) {
      tls_.emplace(socket_, *tls);
      tls_->handshake(net::ssl::stream_base::client, ec);
      if (ec) return;
    }
    Write(
        "GET /db HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    if (tls_)
      net::read_until(*tls_, in_, "\r\n\r\n", ec);
    else
      net::read_until(socket_, in_, "\r\n\r\n", ec);
    std::string head(static_cast<const char*>(in_.data().data()), in_.size());
    upgraded_ = !ec && head.starts_with("HTTP/1.1 101");
    handshake_ = head.substr(0, head.find("\r\n\r\n") + 4);
    in_.consume(handshake_.size());
  }
  bool upgraded() const { return upgraded_; }
  const std::string& handshake() const { return handshake_; }

  // False when the server has closed the connection meanwhile (it may, on
  // reading the header of a frame over the limit, while the rest is sent).
  bool Write(const std::string& bytes) {
    boost::system::error_code ec;
    if (tls_)
      net::write(*tls_, net::buffer(bytes), ec);
    else
      net::write(socket_, net::buffer(bytes), ec);
    return !ec;
  }
  // Writes `bytes` in pieces of `chunk`, with a pause between, so that the
  // server reads each piece on its own.
  void Trickle(const std::string& bytes, std::size_t chunk) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      Write(bytes.substr(at, chunk));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Whether the server ends the connection (within 10 s) with nothing more
  // sent before.
  bool Ended() {
    unsigned char byte;
    return !Read(&byte, 1) && !timed_out_;
  }

  struct ServerFrame {
    int opcode = -1;  // -1: the connection ended or the read timed out
    std::string payload;
  };
  ServerFrame Next() {
    ServerFrame f;
    unsigned char h[2];
    if (!Read(h, 2)) return f;
    uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
      unsigned char ext[8];
      std::size_t len = n == 126 ? 2 : 8;
      if (!Read(ext, len)) return f;
      n = 0;
      for (std::size_t i = 0; i < len; ++i) n = (n << 8) | ext[i];
    }
    f.payload.resize(n);
    if (n && !Read(reinterpret_cast<unsigned char*>(f.payload.data()), n)) return f;
    f.opcode = h[0] & 0x0f;
    return f;
  }
  // The next text frame as JSON, answering pings on the way (null: none).
  json::value NextJson() {
    for (;;) {
      ServerFrame f = Next();
      if (f.opcode == kText) return json::parse(f.payload);
      if (f.opcode == kPing) {
        Write(Frame(kPong, true, f.payload));
        continue;
      }
      return nullptr;
    }
  }
  // The close code the server sent (0: none).
  int CloseCode() {
    for (;;) {
      ServerFrame f = Next();
      if (f.opcode == -1) return 0;
      if (f.opcode == kClose)
        return f.payload.size() >= 2 ? (static_cast<unsigned char>(f.payload[0]) << 8) |
                                           static_cast<unsigned char>(f.payload[1])
                                     : 0;
    }
  }

 private:
  // Every read gives up after 10 s instead of hanging.
  bool Read(unsigned char* to, std::size_t n) {
    std::size_t from_buffer = std::min(n, in_.size());
    net::buffer_copy(net::buffer(to, from_buffer), in_.data());
    in_.consume(from_buffer);
    if (from_buffer == n) return true;
    bool done = false;
    boost::system::error_code result;
    auto handler = [&](boost::system::error_code ec, std::size_t) {
      done = true;
      result = ec;
    };
    if (tls_)
      net::async_read(*tls_, net::buffer(to + from_buffer, n - from_buffer), handler);
    else
      net::async_read(socket_, net::buffer(to + from_buffer, n - from_buffer), handler);
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(10));
    timed_out_ = !done;
    if (!done) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
      return false;
    }
    return !result;
  }
  net::io_context ioc_;
  tcp::socket socket_;
  std::optional<net::ssl::stream<tcp::socket&>> tls_;
  net::streambuf in_;
  std::string handshake_;
  bool upgraded_ = false;
  bool timed_out_ = false;
};

std::string Get(int id) { return R"({"op":"get","id":)" + std::to_string(id) + R"(,"path":"Rooms/nothing"})"; }

bool AnswersInOrder(RawClient& c, int from, int to) {
  for (int id = from; id <= to; ++id) {
    json::value v = c.NextJson();
    if (!v.is_object() || v.at("id") != id || !v.as_object().contains("ok")) {
      ADD_FAILURE() << "expected the answer to " << id << ", got " << json::serialize(v);
      return false;
    }
  }
  return true;
}

// Waits (bounded) for the read buffers of all sessions to be given back.
bool ReadBuffersReleased() {
  for (int i = 0; i < 200; ++i) {
    if (WebsocketSession::ReadBuffersTotal() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class WebsocketRead : public ::testing::Test {
 protected:
  WebsocketRead() {
    a_ = SignUp(server_.port());
  }
  // A client past the handshake and `auth`.
  void Open(RawClient& c) {
    ASSERT_TRUE(c.upgraded());
    c.Write(Text(R"({"op":"auth","id":0,"protocol":1,"token":")" + a_.token + "\"}"));
    json::value v = c.NextJson();
    ASSERT_TRUE(v.is_object() && v.as_object().contains("ok")) << json::serialize(v);
  }
  TestServer server_;
  Account a_;
};

TEST_F(WebsocketRead, EveryRequestIsAnsweredHoweverItsFramesArrive) {
  RawClient c(server_.port());
  ASSERT_NO_FATAL_FAILURE(Open(c));
  int id = 1;
  // Each shape is followed by a lone request after a pause, which must not
  // wait behind bytes the server has read already.
  struct Shape {
    const char* name;
    int requests;
    std::function<void(RawClient&, int first)> send;
  } shapes[] = {
      {"a burst in one write", 20,
       [](RawClient& c, int first) {
         std::string all;
         for (int i = 0; i < 20; ++i) all += Text(Get(first + i));
         c.Write(all);
       }},
      {"byte by byte", 2,
       [](RawClient& c, int first) { c.Trickle(Text(Get(first)) + Text(Get(first + 1)), 1); }},
      {"fragments with a ping between", 1,
       [](RawClient& c, int first) {
         std::string g = Get(first);
         c.Write(Frame(kText, false, g.substr(0, 10)));
         c.Write(Frame(kPing, true, "hi"));
         c.Trickle(Frame(kContinuation, false, g.substr(10, 5)), 3);
         c.Write(Frame(kContinuation, true, g.substr(15)));
       }},
      {"a message and the next one's first byte", 2,
       [](RawClient& c, int first) {
         std::string next = Text(Get(first + 1));
         c.Write(Text(Get(first)) + next.substr(0, 1));
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         c.Write(next.substr(1));
       }},
      {"16- and 64-bit lengths, split in their headers", 2,
       [](RawClient& c, int first) {
         std::string mid = Get(first), big = Get(first + 1);
         mid.insert(mid.size() - 1, std::string(500, ' '));
         big.insert(big.size() - 1, std::string(70000, ' '));
         std::string both = Text(mid) + Text(big);
         c.Write(both.substr(0, 3));
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         std::size_t second = Text(mid).size();
         c.Write(both.substr(3, second + 5 - 3));
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         c.Write(both.substr(second + 5));
       }},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    s.send(c, id);
    // The ping's pong may come before the answer; NextJson skips it.
    if (std::string(s.name).find("ping") != std::string::npos) {
      RawClient::ServerFrame pong = c.Next();
      ASSERT_EQ(pong.opcode, kPong);
      EXPECT_EQ(pong.payload, "hi");
    }
    ASSERT_TRUE(AnswersInOrder(c, id, id + s.requests - 1));
    id += s.requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.Write(Text(Get(id)));
    ASSERT_TRUE(AnswersInOrder(c, id, id));
    ++id;
  }
}

TEST_F(WebsocketRead, AFrameAtTheLimitAfterManySmallOnesIsRead) {
  const std::size_t limit = Limits{}.max_frame_bytes;
  RawClient c(server_.port());
  ASSERT_NO_FATAL_FAILURE(Open(c));
  std::string burst;
  for (int i = 1; i <= 50; ++i) burst += Text(Get(i));
  c.Write(burst);
  ASSERT_TRUE(AnswersInOrder(c, 1, 50));
  // A get whose path is padded with spaces to exactly the limit.
  std::string head = R"({"op":"get","id":51,"path":"Rooms/nothing")";
  std::string at_limit = head + std::string(limit - head.size() - 1, ' ') + "}";
  ASSERT_EQ(at_limit.size(), limit);
  c.Write(Text(at_limit));
  ASSERT_TRUE(AnswersInOrder(c, 51, 51));
  // Once handled, the large buffer is given back, and the next small
  // request still goes through.
  EXPECT_TRUE(ReadBuffersReleased()) << WebsocketSession::ReadBuffersTotal() << " bytes kept";
  c.Write(Text(Get(52)));
  ASSERT_TRUE(AnswersInOrder(c, 52, 52));
  // One byte over is refused with 1009, as before.
  c.Write(Text(at_limit + " "));
  EXPECT_EQ(c.CloseCode(), 1009);
}

TEST_F(WebsocketRead, QuietConnectionsHoldNoReadBuffer) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_.port()));
    ASSERT_NO_FATAL_FAILURE(Open(*clients.back()));
  }
  // A burst of mixed sizes on each, then nothing.
  for (auto& c : clients) {
    std::string burst;
    for (int i = 1; i <= 30; ++i) {
      std::string g = Get(i);
      if (i % 10 == 0) g.insert(g.size() - 1, std::string(20000, ' '));
      burst += Text(g);
    }
    c->Write(burst);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ASSERT_TRUE(AnswersInOrder(*clients[i], 1, 30));
  }
  EXPECT_TRUE(ReadBuffersReleased()) << WebsocketSession::ReadBuffersTotal() << " bytes kept";
  // And they still answer after being quiet.
  for (auto& c : clients) {
    c->Write(Text(Get(31)));
    ASSERT_TRUE(AnswersInOrder(*c, 31, 31));
  }
}

// ---- the protocol on the wire, plain and over TLS ------------------------------

TEST_F(WebsocketRead, TheHandshakeIsAnsweredAsTheProtocolSays) {
  RawClient c(server_.port());
  ASSERT_TRUE(c.upgraded()) << c.handshake();
  // The accept key of this request's key, as RFC 6455 works it out.
  EXPECT_NE(c.handshake().find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
      << c.handshake();
  EXPECT_NE(c.handshake().find("\r\nServer: salvo-server\r\n"), std::string::npos) << c.handshake();
  EXPECT_EQ(c.handshake().find("permessage-deflate"), std::string::npos) << "no extension is offered";
}

TEST_F(WebsocketRead, ACommitsFramesForAConnectionGoOutInOneWrite) {
  RawClient c(server_.port());
  ASSERT_NO_FATAL_FAILURE(Open(c));
  const std::string path = "Users/" + a_.uid;
  // Two listeners on one path: one update gives this connection two events
  // and its answer, all of one commit.
  for (int id = 1; id <= 2; ++id) {
    c.Write(Text(R"({"op":"listen","id":)" + std::to_string(id) + R"(,"path":")" + path + "\"}"));
    ASSERT_TRUE(c.NextJson().as_object().contains("listen"));
    ASSERT_TRUE(c.NextJson().at("value").is_null());
  }
  // Nothing else is written meanwhile (no other connection, pings only
  // after minutes), so the count is this connection's writes.
  const std::size_t before = WebsocketSession::WritesTotal();
  c.Write(Text(R"({"op":"update","id":3,"path":")" + path + R"(","value":{"Username":"ada"}})"));
  std::vector<json::value> got;
  for (int i = 0; i < 3; ++i) got.push_back(c.NextJson());
  EXPECT_EQ(WebsocketSession::WritesTotal() - before, 1u);
  // Events in the order their listeners were made, then the answer.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].at("value"), (json::object{{"Username", "ada"}})) << json::serialize(got[0]);
  EXPECT_EQ(got[1].at("value"), (json::object{{"Username", "ada"}})) << json::serialize(got[1]);
  EXPECT_NE(got[0].at("listen"), got[1].at("listen"));
  EXPECT_EQ(got[2].at("id"), 3) << json::serialize(got[2]);
}

TEST_F(WebsocketRead, PongsAndTheCloseStayWholeBetweenFramesWrittenAtOnce) {
  // The listener pings after every event while another connection writes
  // one update a round trip: the events are mostly written at once by the
  // committer, the pongs by the listener's own thread, often at the same
  // moment. Neither may write inside the other's frames.
  RawClient c(server_.port());
  ASSERT_NO_FATAL_FAILURE(Open(c));
  const std::string path = "Users/" + a_.uid;
  c.Write(Text(R"({"op":"listen","id":1,"path":")" + path + "\"}"));
  ASSERT_TRUE(c.NextJson().as_object().contains("listen"));
  ASSERT_TRUE(c.NextJson().at("value").is_null());
  const std::size_t at_once_before = WebsocketSession::WritesAtOnceTotal();
  constexpr int kWrites = 200;
  std::thread writer([&] {
    WsClient w(server_.port());
    ASSERT_TRUE(w.Auth(a_.token));
    for (int i = 0; i < kWrites; ++i) w.Call({{"op", "update"}, {"id", i}, {"path", path}, {"value", {{"n", i}}}});
  });
  std::vector<int64_t> events;
  std::string last_pong;
  int pings = 0;
  while (events.size() < kWrites) {
    RawClient::ServerFrame f = c.Next();
    if (f.opcode == kText) {
      events.push_back(json::parse(f.payload).at("value").at("n").as_int64());
      c.Write(Frame(kPing, true, std::to_string(++pings)));
    } else if (f.opcode == kPong) {
      last_pong = f.payload;
    } else {
      ADD_FAILURE() << "a frame of opcode " << f.opcode << " after " << events.size() << " events";
      break;
    }
  }
  writer.join();
  std::vector<int64_t> all;
  for (int i = 0; i < kWrites; ++i) all.push_back(i);
  EXPECT_EQ(events, all);
  EXPECT_GT(WebsocketSession::WritesAtOnceTotal(), at_once_before);
  // The client's close: the pong still owed, the close's answer, the end.
  c.Write(CloseFrame(1000, "done"));
  RawClient::ServerFrame f = c.Next();
  while (f.opcode == kPong) {
    last_pong = f.payload;
    f = c.Next();
  }
  EXPECT_EQ(f.opcode, kClose);
  EXPECT_EQ(last_pong, std::to_string(pings)) << "the latest ping is answered";
  EXPECT_TRUE(c.Ended());
}

// The same cases on a plain and on a TLS connection; no account is needed:
// a request before `auth` is answered too (unauthenticated), which shows it
// was read.
class WebsocketWire : public ::testing::TestWithParam<bool> {
 protected:
  WebsocketWire() : server_(Options()) {}
  ServerOptions Options() {
    ServerOptions o;
    if (GetParam()) {
      EXPECT_TRUE(salvo::testing::MakeCertificate(dir_.path(), "wire")) << "the openssl command failed";
      o.tls_cert = dir_.path() / "wire.crt";
      o.tls_key = dir_.path() / "wire.key";
      tls_.load_verify_file((dir_.path() / "wire.crt").string());
      tls_.set_verify_mode(net::ssl::verify_peer);
    }
    return o;
  }
  std::unique_ptr<RawClient> Connect() {
    auto c = std::make_unique<RawClient>(server_.port(), GetParam() ? &tls_ : nullptr);
    EXPECT_TRUE(c->upgraded());
    return c;
  }
  TempDir dir_;
  net::ssl::context tls_{net::ssl::context::tls_client};
  TestServer server_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebsocketWire, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

int Id(const json::value& v) { return v.is_object() && v.at("id").is_int64() ? static_cast<int>(v.at("id").as_int64()) : -1; }

TEST_P(WebsocketWire, ControlFramesBetweenFragmentsAndACloseFromTheClient) {
  auto c = Connect();
  std::string g = Get(7);
  c->Write(Frame(kText, false, g.substr(0, 10)));
  c->Write(Frame(kPing, true, "hi"));
  c->Trickle(Frame(kContinuation, false, g.substr(10, 5)), 3);
  c->Write(Frame(kPong, true, "unasked"));
  c->Write(Frame(kContinuation, true, g.substr(15)));
  RawClient::ServerFrame pong = c->Next();
  EXPECT_EQ(pong.opcode, kPong);
  EXPECT_EQ(pong.payload, "hi");
  EXPECT_EQ(Id(c->NextJson()), 7);
  // A burst of requests with a ping in the middle: answered in order, the
  // pong never inside another frame.
  std::string burst;
  for (int id = 10; id < 15; ++id) burst += Text(Get(id)) + (id == 12 ? Frame(kPing, true, "mid") : "");
  c->Write(burst);
  int next = 10;
  bool ponged = false;
  for (int i = 0; i < 6; ++i) {
    RawClient::ServerFrame f = c->Next();
    if (f.opcode == kPong) {
      EXPECT_EQ(f.payload, "mid");
      ponged = true;
      continue;
    }
    ASSERT_EQ(f.opcode, kText);
    EXPECT_EQ(Id(json::parse(f.payload)), next++);
  }
  EXPECT_TRUE(ponged);
  EXPECT_EQ(next, 15);
  // The client closes: the server answers with the same code and ends the connection.
  c->Write(CloseFrame(1000, "bye"));
  EXPECT_EQ(c->CloseCode(), 1000);
  EXPECT_TRUE(c->Ended());
}

TEST_P(WebsocketWire, ACloseFromTheServerWaitsForTheClientsAnswer) {
  auto c = Connect();
  // Ten requests before auth: the tenth answer is followed by a close (1008).
  std::string burst;
  for (int id = 1; id <= 10; ++id) burst += Text(Get(id));
  c->Write(burst);
  for (int id = 1; id <= 10; ++id) ASSERT_EQ(Id(c->NextJson()), id);
  EXPECT_EQ(c->CloseCode(), 1008);
  // Requests sent after it are not answered; the client's close ends it.
  c->Write(Text(Get(11)) + CloseFrame(1000, ""));
  EXPECT_TRUE(c->Ended());
}

TEST_P(WebsocketWire, WhatBreaksTheRulesIsClosedWithItsCode) {
  const std::size_t limit = Limits{}.max_frame_bytes;
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  } cases[] = {
      {"an unmasked frame", RawFrame(0x81, 0x02, "hi"), 1002},
      {"a reserved bit", RawFrame(0xc1, 0x80, std::string(4, '\0')), 1002},
      {"a continuation without a message", Frame(kContinuation, true, "x"), 1002},
      {"a message inside a message", Frame(kText, false, "{") + Text("{}"), 1002},
      {"a ping over 125 bytes", Frame(kPing, true, std::string(126, 'p')), 1002},
      {"text that is not UTF-8", Text("{\"op\":\"get\",\"id\":1,\"path\":\"\xc3\x28\"}"), 1007},
      {"invalid UTF-8 across fragments", Frame(kText, false, "{\"a\":\"\xe2\x82") + Frame(kContinuation, true, "\"}"),
       1007},
      {"a binary frame", Binary("{}"), 1003},
      // Told by the header: the payload never comes.
      {"a header one byte over the limit", Text(std::string(limit + 1, ' ')).substr(0, 14), 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    // A good request first: the connection was working.
    client->Write(Text(Get(1)));
    ASSERT_EQ(Id(client->NextJson()), 1);
    client->Write(c.bytes);
    EXPECT_EQ(client->CloseCode(), c.code);
    client->Write(CloseFrame(1000, ""));
    EXPECT_TRUE(client->Ended());
  }
}

TEST(WebsocketIdle, TheServerPingsEveryHalfIdleTimeoutAndDropsASilentClient) {
  ServerOptions o;
  o.limits.ws_idle_timeout = std::chrono::seconds(2);
  TestServer server(o);
  RawClient c(server.port());
  ASSERT_TRUE(c.upgraded());
  // A ping a second; a client that answers stays.
  for (int i = 0; i < 2; ++i) {
    RawClient::ServerFrame ping = c.Next();
    ASSERT_EQ(ping.opcode, kPing) << "ping " << i;
    EXPECT_EQ(ping.payload, "");
    c.Write(Frame(kPong, true, ping.payload));
  }
  // One that says nothing after a ping is dropped at the next one's time.
  ASSERT_EQ(c.Next().opcode, kPing);
  EXPECT_TRUE(c.Ended());
}

}  // namespace
}  // namespace salvo::server::testing
