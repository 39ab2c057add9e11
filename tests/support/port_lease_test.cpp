/*
 * Tests leases from outside and inside: a forked child counts the lock files it can take, and one
 * process taking many blocks must never get a port twice. The child opens each file anew, since a
 * flock belongs to the open file description and an inherited descriptor would share the parent's
 * lock.
 */
#include "tests/support/port_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace salvo::testing {
namespace {

// How many of the ports [first, first + count) another process can lock
// the way TakePorts does.
int LockableElsewhere(int first, int count) {
  const pid_t child = fork();
  if (child == 0) {
    int locked = 0;
    const auto folder = std::filesystem::temp_directory_path() / "salvo-test-ports";
    for (int p = first; p < first + count; ++p) {
      int fd = open((folder / std::to_string(p)).c_str(), O_RDWR | O_CREAT, 0666);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ++locked;
    }
    // The exit status carries the count and keeps 8 bits, so `count` must stay below 256. Exiting
    // also drops the child's locks.
    _exit(locked);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PortLease, APortIsHeldAgainstOtherProcessesUntilGivenBack) {
  const int first = TakePorts(6);
  ASSERT_NE(first, 0);
  EXPECT_EQ((first - 20000) % 6, 0);
  EXPECT_EQ(LockableElsewhere(first, 6), 0);
  GivePortsBack(first);
  EXPECT_EQ(LockableElsewhere(first, 6), 6);
}

TEST(PortLease, PortsHandedOutAreNeverHandedOutAgainMeanwhile) {
  std::set<int> seen;
  std::vector<int> firsts;
  for (int i = 0; i < 300; ++i) {
    // Mixed sizes let a single port fall inside a block of 6.
    const int count = i % 2 == 0 ? 6 : 1;
    const int first = TakePorts(count);
    ASSERT_NE(first, 0);
    firsts.push_back(first);
    for (int p = first; p < first + count; ++p) EXPECT_TRUE(seen.insert(p).second) << "port " << p << " twice";
  }
  for (int first : firsts) GivePortsBack(first);
}

}  // namespace
}  // namespace salvo::testing
