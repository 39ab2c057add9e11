// The WebSocket read path: how frames are followed in the byte stream, the
// outgoing queue's storage, and real sessions fed frames byte by byte, in
// bursts, fragmented, at the frame limit, then left idle.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/frame_boundaries.h"
#include "server/frame_queue.h"
#include "server/tests/test_support.h"
#include "server/websocket_session.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr unsigned char kText = 0x1, kContinuation = 0x0, kClose = 0x8, kPing = 0x9, kPong = 0xA;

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

// ---- following frames ----------------------------------------------------------

TEST(FrameBoundaries, TellsWhetherBytesPastEachMessageWereRead) {
  const std::string small = Text("{\"op\":\"get\"}");
  const std::string mid = Text(std::string(300, 'm'));             // 16-bit length
  const std::string wide = Frame(kText, true, "w", true);          // 64-bit length
  const std::string big = Frame(kText, true, std::string(70000, 'b'));  // 64-bit length, needed
  const std::string frag = Frame(kText, false, "ab") + Frame(kPing, true, "p") + Frame(kContinuation, true, "cd");
  struct Case {
    const char* name;
    std::string stream;
    std::size_t chunk;              // fed in pieces of this size (0: whole)
    std::vector<bool> read_ahead;   // MessageTaken for each message, in order
  } cases[] = {
      {"one message", small, 0, {false}},
      {"two messages read together", small + mid, 0, {true, false}},
      {"three, byte by byte", small + wide + small, 1, {true, true, false}},
      {"a long payload in odd pieces", big + small, 7, {true, false}},
      {"a ping after the message", small + Frame(kPing, true, ""), 0, {true}},
      {"a pong before it", Frame(kPong, true, "x") + small, 0, {false}},
      {"fragments with a ping between", frag, 3, {false}},
      {"fragments, then the next message", frag + small, 0, {true, false}},
      {"an empty message", Text(""), 0, {false}},
      {"part of the next header", small + small.substr(0, 1), 0, {true}},
  };
  for (const auto& c : cases) {
    FrameBoundaries f;
    const std::size_t step = c.chunk ? c.chunk : c.stream.size();
    for (std::size_t at = 0; at < c.stream.size(); at += step) {
      std::string piece = c.stream.substr(at, step);
      f.Feed(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    }
    for (std::size_t i = 0; i < c.read_ahead.size(); ++i)
      EXPECT_EQ(f.MessageTaken(), c.read_ahead[i]) << c.name << ", message " << i;
  }
}

TEST(FrameBoundaries, AMessageNotYetReadWholeNeverLetsTheReaderWait) {
  // Handed out before its last frame was seen: what was read does not add
  // up, so the reader must read on rather than wait on the socket.
  FrameBoundaries f;
  std::string half = Text(std::string(40, 'h')).substr(0, 20);
  f.Feed(reinterpret_cast<const unsigned char*>(half.data()), half.size());
  EXPECT_TRUE(f.MessageTaken());
  // Through a buffer sequence, as the stream feeds it.
  FrameBoundaries g;
  std::string a = Text("one"), b = Text("two");
  std::vector<net::const_buffer> seq{net::buffer(a), net::buffer(b)};
  g.Feed(seq, a.size() + 3);  // the second frame's first bytes only
  EXPECT_TRUE(g.MessageTaken());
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
  explicit RawClient(unsigned short port) : socket_(ioc_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    socket_.set_option(tcp::no_delay(true), ec);
    Write(
        "GET /db HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    net::read_until(socket_, in_, "\r\n\r\n", ec);
    std::string head(static_cast<const char*>(in_.data().data()), in_.size());
    upgraded_ = !ec && head.starts_with("HTTP/1.1 101");
    in_.consume(head.find("\r\n\r\n") + 4);
  }
  bool upgraded() const { return upgraded_; }

  // False when the server has closed the connection meanwhile (it may, on
  // reading the header of a frame over the limit, while the rest is sent).
  bool Write(const std::string& bytes) {
    boost::system::error_code ec;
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
    net::async_read(socket_, net::buffer(to + from_buffer, n - from_buffer),
                    [&](boost::system::error_code ec, std::size_t) {
                      done = true;
                      result = ec;
                    });
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(10));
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
  net::streambuf in_;
  bool upgraded_ = false;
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
  for (auto& c : clients) ASSERT_TRUE(AnswersInOrder(*c, 1, 30));
  EXPECT_TRUE(ReadBuffersReleased()) << WebsocketSession::ReadBuffersTotal() << " bytes kept";
  // And they still answer after being quiet.
  for (auto& c : clients) {
    c->Write(Text(Get(31)));
    ASSERT_TRUE(AnswersInOrder(*c, 31, 31));
  }
}

}  // namespace
}  // namespace salvo::server::testing
