// Any bytes as a client's WebSocket stream: the frame reader makes the same
// events of them whole and in pieces (the first byte chooses the pieces'
// size), always moves on, keeps messages under its limit and hands out text
// only when it is UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/frame_reader.h"

using namespace salvo::server;

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

namespace {
constexpr std::size_t kLimit = 512;

std::vector<std::string> Events(std::string bytes, std::size_t step) {
  FrameReader reader(kLimit);
  std::vector<std::string> events;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    auto* piece = reinterpret_cast<unsigned char*>(bytes.data() + at);
    const std::size_t n = std::min(step, bytes.size() - at);
    std::size_t used = 0;
    while (used < n) {
      FrameReader::Result r = reader.Read(piece + used, n - used);
      CHECK(r.used <= n - used);
      used += r.used;
      using E = FrameReader::Event;
      if (r.event == E::kMore) {
        CHECK(used == n);
        continue;
      }
      if (r.event == E::kError) {
        CHECK(r.used <= n);
        events.push_back("error " + std::to_string(reader.error_code()));
        return events;
      }
      if (r.event == E::kMessage) {
        CHECK(reader.message().size() <= kLimit);
        if (reader.text()) CHECK(IsUtf8(reader.message()));
        events.push_back((reader.text() ? "text " : "binary ") + std::string(reader.message()));
      } else {
        CHECK(reader.control().size() <= 125);
        events.push_back(std::to_string(static_cast<int>(r.event)) + " " + std::string(reader.control()));
        if (r.event == E::kClose) return events;
      }
    }
  }
  return events;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  CHECK(Events(bytes, bytes.size() + 1) == Events(bytes, step));
  return 0;
}
