#include "tree/tree_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace salvo::tree {
namespace {

// The search that skips the keys' shared prefix finds what a plain binary
// search finds, for every key looked up: each key of the range, keys between
// and around them, keys before, inside and after the shared prefix, and bytes
// above 0x7f (ordered as unsigned, as std::string_view orders them).
TEST(LowerBoundByKeyTest, FindsWhatAPlainSearchFinds) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
  };
  auto numbered = [](const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i * 7));
    return out;
  };
  const Case cases[] = {
      {"a few keys, searched plainly", {"a", "b", "c"}},
      {"ids made by one program", numbered("bench1234t1766580000n0r", 40)},
      {"push keys of one period", numbered("-NlongRoomId", 1000)},
      {"nothing shared", numbered("", 30)},
      {"one key the shared prefix itself", [&] {
         auto k = numbered("room", 20);
         k.push_back("room");
         return k;
       }()},
      {"bytes above 0x7f after the prefix", {"p\x01", "p\x7f", "p\x80", "p\xc3\xa7", "p\xff", "p\xff\xff", "pa", "pb",
                                             "pz", "p~"}},
  };
  for (const Case& c : cases) {
    std::set<std::string> sorted(c.keys.begin(), c.keys.end());
    std::vector<std::string> keys(sorted.begin(), sorted.end());
    std::vector<std::string> probes = keys;
    for (const std::string& k : keys) {
      probes.push_back(k + "0");
      probes.push_back(k.substr(0, k.size() / 2));
      probes.push_back(k.substr(0, k.size() - 1) + "\xff");
      probes.push_back(k.substr(0, k.size() - 1) + "!");
    }
    for (const char* p : {"", "\x01", "0", "zzz", "\xff", "bench", "bench1234t1766580000n0r", "bench1234t1766580000n0s",
                          "-NlongRoomId9999", "-NlongRoomIc", "-NlongRoomIe", "p", "room", "roo", "roomz"})
      probes.emplace_back(p);
    for (const std::string& probe : probes) {
      auto want = std::lower_bound(keys.begin(), keys.end(), probe,
                                   [](const std::string& k, const std::string& p) { return std::string_view(k) < p; });
      auto got = LowerBoundByKey(keys.cbegin(), keys.cend(), probe, [](const std::string& k) { return std::string_view(k); });
      EXPECT_EQ(got - keys.cbegin(), want - keys.begin()) << c.what << ": " << probe;
    }
  }
}

}  // namespace
}  // namespace salvo::tree
