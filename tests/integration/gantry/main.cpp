// gantry's integration tests: one throwaway PostgreSQL cluster for the whole process.
#include "support/cluster.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new brindle::test::ClusterEnvironment);  // gtest owns it
  return RUN_ALL_TESTS();
}
