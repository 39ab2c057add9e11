// Loopback ports for tests that run side by side (ctest -j), each handed to
// one test process at a time.
//
// Seeing that nobody listens on a port is not enough: two tests can pick the
// same port before either's server has bound it. One server then fails to
// start, and an etcd cluster is worse off: its health check is answered by
// the members of the other cluster that took its ports, so two tests share
// one cluster without knowing it, until the other test stops it.
//
// So a port is held by an exclusive lock (flock) on a file named after it in
// a folder that every test shares. The lock lasts until the holder gives the
// port back or its process ends, however it ends; a restarted server keeps
// its port, since the test holds it meanwhile. The ports lie between 20000
// and 32000, below the kernel's ephemeral range, so no outgoing connection
// takes one either.
#pragma once

namespace salvo::testing {

// The first of `count` consecutive ports (the first a multiple of `count`
// from 20000) that no other holder has and nobody listens on now; held until
// GivePortsBack or the process's end. 0 when none was found.
int TakePorts(int count);

// Lets go of the ports TakePorts returned `first` for.
void GivePortsBack(int first);

}  // namespace salvo::testing
