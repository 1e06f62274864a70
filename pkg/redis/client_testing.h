// RedisClientTest: a test fixture with a Client of a redis-server of its own,
// connected on a loop of its own before the test body runs and closed after
// it. Header-only, as redis_server_testing.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/redis/client.h"
#include "pkg/redis/loop_testing.h"
#include "pkg/redis/redis_server_testing.h"

namespace catalogue::redis {

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestServer::Start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    client_ = std::make_unique<Client>(loop_.Executor(), *ParseURL(server_->URL()));
    client_->Start();
    ASSERT_TRUE(WaitFor([&] { return client_->Available(); }, std::chrono::seconds(3)));
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  // Sends one command on the client and waits for its reply.
  errors::Result<Reply> Exec(std::initializer_list<std::string_view> args) {
    return loop_.Run([&] { return client_->Exec(args); });
  }

  TestLoop loop_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Client> client_;
};

}  // namespace catalogue::redis
