/*
 * Runs a three-member etcd cluster for tests by handing each action to a shell script through
 * Run(). Start() makes the directory and leases the ports, and the other calls build on those two:
 * the script finds its members by directory, and endpoints are computed from the base port. So
 * members can be addressed only after Start() has succeeded and until Stop(), which gives the
 * ports back and deletes the directory.
 */
#include "store_etcd/tests/cluster.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/port_lease.h"

namespace salvo::etcd::testing {

namespace {

// Keeps the shell from splitting or expanding `s`; `s` itself must hold no single quote.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

bool StartOrSay(LocalCluster& cluster) {
  std::string error = LocalCluster::Missing();
  if (error.empty() && cluster.Start(&error)) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

// The condition is tested before the clock, so it gets one try even with a zero `limit`.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string LocalCluster::Missing() {
  if (std::system("command -v etcd >/dev/null 2>&1") != 0)
    return "the etcd binary is not installed (Debian: etcd-server)";
  if (std::system("command -v etcdctl >/dev/null 2>&1") != 0)
    return "etcdctl is not installed (Debian: etcd-client)";
  return "";
}

LocalCluster::~LocalCluster() { Stop(); }

int LocalCluster::Run(const std::string& args) const {
  std::string cmd = "SALVO_ETCD_OWNER_PID=" + std::to_string(getpid()) + " STOP_WAIT=2 " +
                    Quote(SALVO_ETCD_CLUSTER_SCRIPT) + " " + args + " >/dev/null";
  // The raw wait status: callers may rely only on 0 meaning success. The script's stderr still
  // shows.
  return std::system(cmd.c_str());
}

bool LocalCluster::Start(std::string* error) {
  char tmpl[] = "/tmp/salvo-etcd-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *error = "no temporary directory";
    return false;
  }
  dir_ = tmpl;
  // Six ports (three members, a client and a peer port each) held by this
  // process while the cluster runs: another test's cluster or server never
  // picks one of them meanwhile.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int base = salvo::testing::TakePorts(6);
    if (base == 0) break;
    base_port_ = base;
    if (Run("start " + Quote(dir_) + " " + std::to_string(base)) == 0) {
      running_ = true;
      return true;
    }
    // A failed start may leave some members up, so they are stopped before their ports and
    // directory go.
    Run("stop " + Quote(dir_));
    salvo::testing::GivePortsBack(base);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  *error = "could not start the cluster (see its logs under " + dir_ + ")";
  return false;
}

void LocalCluster::Stop() {
  if (!running_) return;
  // Cleared first, so the destructor after an explicit Stop() does not give the ports back twice.
  running_ = false;
  Run("stop " + Quote(dir_));
  salvo::testing::GivePortsBack(base_port_);
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void LocalCluster::Kill(int member) { Run("kill " + Quote(dir_) + " m" + std::to_string(member)); }

void LocalCluster::Pause(int member) {
  Run("pause " + Quote(dir_) + " m" + std::to_string(member));
}

void LocalCluster::Resume(int member) {
  Run("resume " + Quote(dir_) + " m" + std::to_string(member));
}

bool LocalCluster::Restart(int member) {
  return Run("restart " + Quote(dir_) + " m" + std::to_string(member)) == 0;
}

std::string LocalCluster::endpoint(int member) const {
  // Client ports are two apart: with base 20000, member 3 is at 20004.
  return "127.0.0.1:" + std::to_string(base_port_ + 2 * (member - 1));
}

std::vector<int> LocalCluster::pids() const {
  std::vector<int> out;
  for (int m = 1; m <= 3; ++m) {
    std::ifstream in(dir_ + "/m" + std::to_string(m) + ".pid");
    // Stays 0 when the pid file cannot be opened, so member m is at index m - 1 regardless.
    int pid = 0;
    in >> pid;
    out.push_back(pid);
  }
  return out;
}

std::vector<std::string> LocalCluster::endpoints() const {
  return {endpoint(1), endpoint(2), endpoint(3)};
}

std::string LocalCluster::store() const {
  return "etcd:" + endpoint(1) + "," + endpoint(2) + "," + endpoint(3);
}

}  // namespace salvo::etcd::testing
