// A test fixture with one server for the whole suite, for cases that leave its
// state alone. Suite is the deriving fixture, so every suite has its own server.
#pragma once

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace catalogue::e2e {

template <class Suite>
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Server::Start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_) << "server did not start"; }

  static int Port() { return server_->Port(); }

  static inline Server* server_ = nullptr;
};

}  // namespace catalogue::e2e
