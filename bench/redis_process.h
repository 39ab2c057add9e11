// The Redis the bench measures beside salvo-server: Debian's redis-server on a
// free loopback port in a fresh folder, with appendfsync always, so it answers
// and publishes only once a write is on disk, as salvo-server does.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

struct RedisProcess {
  pid_t pid = 0;
  std::string dir;
  int port = 0;
};

// Starts it and waits until it answers PING, or dies. It is stopped by
// StopRedis, and also when the bench exits any other way: from Die or
// main's return (an exit handler), on SIGINT, SIGTERM or SIGHUP (a handler
// that kills it and exits), and when the bench itself is killed (the child
// asks the kernel for SIGKILL when its parent dies).
RedisProcess StartRedis(const std::string& binary);
void StopRedis(RedisProcess& r);

}  // namespace bench
