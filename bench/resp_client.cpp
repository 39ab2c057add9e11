// A lean RESP client of its own, on one shared io_context with a strand per
// room like the WebSocket one. It speaks RESP3, where one connection can
// subscribe and still send commands, so a player has one connection to Redis
// as to salvo-server (RESP2 needs a second one for the subscription, and
// 5000 rooms would then need 20000 sockets).
#include "bench/resp_client.h"

#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace bench {

using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

struct Reply {
  char type = 0;  // the RESP type byte: '+', '-', ':', '$', '*', '>' (push), '%', '_', ...
  bool null = false;
  std::string str;
  std::vector<Reply> elems;
  bool error() const { return type == '-' || type == '!'; }
};

// Parses whole replies out of what the socket has given so far.
class RespReader {
 public:
  void Feed(const char* data, size_t n) {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    buf_.append(data, n);
  }
  // The next whole reply, or false until more has come.
  bool Next(Reply& out) {
    size_t p = pos_;
    if (!Parse(p, out)) return false;
    pos_ = p;
    if (pos_ > 65536) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return true;
  }

 private:
  bool Parse(size_t& p, Reply& r) {
    if (p >= buf_.size()) return false;
    size_t eol = buf_.find("\r\n", p);
    if (eol == std::string::npos) return false;
    r = Reply{};
    r.type = buf_[p];
    std::string_view line(buf_.data() + p + 1, eol - p - 1);
    size_t next = eol + 2;
    switch (r.type) {
      case '$':
      case '=':
      case '!': {
        long long len = std::atoll(std::string(line).c_str());
        if (len < 0) {
          r.null = true;
          break;
        }
        if (next + static_cast<size_t>(len) + 2 > buf_.size()) return false;
        r.str = buf_.substr(next, static_cast<size_t>(len));
        next += static_cast<size_t>(len) + 2;
        break;
      }
      case '*':
      case '>':
      case '~':
      case '%':
      case '|': {
        long long n = std::atoll(std::string(line).c_str());
        if (n < 0) {
          r.null = true;
          break;
        }
        if (r.type == '%' || r.type == '|') n *= 2;
        r.elems.resize(static_cast<size_t>(n));
        for (auto& e : r.elems)
          if (!Parse(next, e)) return false;
        if (r.type == '|') {  // an attribute comes before the reply it describes
          p = next;
          return Parse(p, r);
        }
        break;
      }
      case '_':
        r.null = true;
        break;
      default:  // + - : , # ( : the line is the value
        r.str = std::string(line);
    }
    p = next;
    return true;
  }

  std::string buf_;
  size_t pos_ = 0;
};

// A RESP connection: commands are written as they come, replies handed on
// in order, pushes (published messages) apart.
class RespConn {
 public:
  explicit RespConn(Strand strand) : sock_(strand) {}

  awaitable<void> Connect(const tcp::endpoint& ep) {
    co_await sock_.async_connect(ep, use_awaitable);
    sock_.set_option(tcp::no_delay(true));
  }
  void Send(std::initializer_list<std::string_view> args) {
    Append(args);
    Flush();
  }
  void Append(std::initializer_list<std::string_view> args) {
    out_ += "*" + std::to_string(args.size()) + "\r\n";
    for (auto a : args) {
      out_ += "$" + std::to_string(a.size()) + "\r\n";
      out_.append(a);
      out_ += "\r\n";
    }
  }
  void Flush() {
    if (out_.empty() || writing_) return;
    writing_ = true;
    asio::co_spawn(sock_.get_executor(), Writer(), asio::detached);
  }
  // The next reply that is not a push (during set-up); an error throws.
  awaitable<void> Expect() {
    Reply r;
    for (;;) {
      while (reader_.Next(r)) {
        if (r.type == '>') continue;
        if (r.error()) throw std::runtime_error(r.str);
        co_return;
      }
      co_await ReadMore();
    }
  }
  // Reads until the connection ends.
  awaitable<void> ReadLoop(std::function<void(const Reply&)> on_reply,
                           std::function<void(const Reply&)> on_push) {
    Reply r;
    for (;;) {
      while (reader_.Next(r)) (r.type == '>' ? on_push : on_reply)(r);
      co_await ReadMore();
    }
  }
  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  awaitable<void> ReadMore() {
    std::size_t n = co_await sock_.async_read_some(asio::buffer(buf_), use_awaitable);
    reader_.Feed(buf_, n);
  }
  awaitable<void> Writer() {
    try {
      while (!out_.empty()) {
        std::string chunk;
        chunk.swap(out_);
        co_await asio::async_write(sock_, asio::buffer(chunk), use_awaitable);
      }
    } catch (const std::exception&) {
    }
    writing_ = false;
  }

  tcp::socket sock_;
  RespReader reader_;
  char buf_[16384];
  std::string out_;
  bool writing_ = false;
};

class RedisSide : public Side {
 public:
  RedisSide(Room& room, int who, Counters& counters)
      : conn_(room.strand()), room_(room), who_(who), counters_(counters) {}

  awaitable<void> Run(tcp::endpoint ep, std::atomic<int>& ready, std::atomic<int>& failed) {
    bool set_up = false;
    try {
      co_await conn_.Connect(ep);
      key_ = "ortak:" + room_.id() + ":Ust";
      conn_.Send({"HELLO", "3"});
      co_await conn_.Expect();
      conn_.Send({"SUBSCRIBE", key_});  // the channel has the key's name
      if (who_ == 0) {
        conn_.Send({"HSET", "room:" + room_.id(), "PlayerA", "a", "UsernameA", "bench", "PlayerB",
                     "b", "UsernameB", "bench", "PlayerAReady", "1", "PlayerBReady", "1", "Result",
                     "none"});
        co_await conn_.Expect();
        conn_.Send({"HSET",    "ortak:" + room_.id(),
                    "besli1",  "0",
                    "besli2",  "0",
                    "besli3",  "0",
                    "besli4",  "0",
                    "besli5",  "0",
                    "besli6",  "0",
                    "besli7",  "0",
                    "dortlu1", "0",
                    "dortlu2", "0",
                    "dortlu3", "0",
                    "dortlu4", "0",
                    "uclu11",  "0",
                    "uclu12",  "0",
                    "uclu13",  "0",
                    "uclu21",  "0",
                    "uclu22",  "0",
                    "uclu23",  "0",
                    "ikili11", "0",
                    "ikili12", "0",
                    "ikili21", "0",
                    "ikili22", "0",
                    "ikili31", "0",
                    "ikili32", "0"});
        co_await conn_.Expect();
        conn_.Send({"SET", key_, "0"});
        co_await conn_.Expect();
      }
      // Answered after the subscription is in place (its own answer is a push).
      conn_.Send({"PING"});
      co_await conn_.Expect();
      set_up = true;
      ready++;
      co_await conn_.ReadLoop(
          [this](const Reply& r) {
            if (r.error()) {
              std::fprintf(stderr, "salvo-bench: redis refused: %s\n", r.str.c_str());
              counters_.errors++;
            }
          },
          [this](const Reply& r) {
            // ["message", channel, payload]
            if (r.elems.size() == 3 && r.elems[0].str == "message")
              room_.OnTurn(who_, std::atoll(r.elems[2].str.c_str()));
          });
    } catch (const std::exception& e) {
      if (!set_up) {
        std::fprintf(stderr, "salvo-bench: redis set-up of room %d: %s\n", room_.index(), e.what());
        failed++;
      } else if (counters_.running) {
        std::fprintf(stderr, "salvo-bench: redis connection of room %d: %s\n", room_.index(),
                     e.what());
        counters_.errors++;
      }
    }
  }

  void SendTurn(int64_t code) override {
    std::string v = std::to_string(code);
    conn_.Append({"MULTI"});
    conn_.Append({"SET", key_, v});
    conn_.Append({"PUBLISH", key_, v});
    conn_.Append({"EXEC"});
    conn_.Flush();
  }
  void Close() override { conn_.Close(); }

 private:
  RespConn conn_;
  Room& room_;
  int who_;
  Counters& counters_;
  std::string key_;
};

}  // namespace

std::unique_ptr<Fleet> SetUpRedis(const Config& cfg, int rooms, int port) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  auto fleet = std::make_unique<Fleet>(rooms, "r", cfg.threads);
  std::vector<RedisSide*> sides = fleet->AddSides<RedisSide>();
  std::atomic<int> ready{0}, failed{0};
  SpawnPaced(
      2 * rooms, cfg.connect_window, ready, failed,
      [&](int i) {
        int room = i % rooms, who = i / rooms;
        asio::co_spawn(fleet->rooms[room]->strand(), sides[2 * room + who]->Run(ep, ready, failed),
                       asio::detached);
      },
      "redis");
  fleet->counters.running = true;
  return fleet;
}

}  // namespace bench
