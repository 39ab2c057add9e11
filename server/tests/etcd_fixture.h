// A test that starts its own three-member etcd cluster on loopback (skipped
// where the etcd binary is missing) and stops it at its end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store_etcd/tests/cluster.h"

namespace salvo::server::testing {

class EtcdClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = etcd::testing::LocalCluster::Missing(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(cluster_.Start(&error)) << error;
  }
  etcd::testing::LocalCluster cluster_;
};

}  // namespace salvo::server::testing
