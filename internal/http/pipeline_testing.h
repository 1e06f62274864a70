// Helpers for the HTTP layer's unit tests: running an awaitable handler to
// completion, building a request as the server hands it on, a captured file
// descriptor, and a real in-memory catalogue for the produce handlers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/message.h"
#include "internal/http/router.h"
#include "internal/http/url.h"
#include "internal/produce/await_testing.h"
#include "internal/produce/produce.h"
#include "pkg/logging/logging.h"

namespace catalogue::http::testing {

// Runs the awaitable on an io_context of its own until it completes and
// returns its result; what it throws is thrown from here.
template <class T>
T RunAwaitable(boost::asio::awaitable<T> awaitable) {
  return produce::testing::Await(std::move(awaitable));
}

// The answer of handler to r. The handler outlives the call.
inline Response AwaitAnswer(const Handler& handler, Request& r) { return RunAwaitable(handler(r)); }

// The answer of the handler that stage makes around inner.
inline Response Serve(const Stage& stage, Handler inner, Request& r) {
  const Handler handler = stage(std::move(inner));
  return AwaitAnswer(handler, r);
}

// A handler that answers with what f gives.
inline Handler Answering(std::function<Response(Request&)> f) {
  return [f = std::move(f)](Request& r) -> boost::asio::awaitable<Response> { co_return f(r); };
}

// The header by which a Named handler says it ran.
inline constexpr std::string_view kHandledHeader = "X-Handled";

// A handler that answers 200 with its name in kHandledHeader, so that a test
// sees which ran.
inline Handler Named(std::string name) {
  return Answering([name](Request&) {
    Response res;
    res.status = 200;
    res.header.set(kHandledHeader, name);
    return res;
  });
}

// The name of the Named handler that made res, or "" when none did.
inline std::string HandledBy(const Response& res) {
  auto it = res.header.find(kHandledHeader);
  return it == res.header.end() ? std::string() : std::string(it->value());
}

// A request as the connection hands it to the pipeline: its target fields
// set by the server's own SetTarget (the Host header as host unless the
// target names one), received now, from 192.0.2.7:41000.
inline Request MakeRequest(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  for (auto& [name, value] : headers) r.header.insert(name, value);
  const auto host = r.header.find(bhttp::field::host);
  const std::string_view host_header =
      host == r.header.end() ? std::string_view() : std::string_view(host->value());
  EXPECT_TRUE(SetTarget(r, target, r.method == "CONNECT", host_header)) << target;
  r.received = Request::Clock::now();
  r.remote_addr = "192.0.2.7:41000";
  r.peer_ip = "192.0.2.7";
  return r;
}

// A temporary file whose descriptor stands in for standard output or error.
class CapturedFd {
 public:
  CapturedFd() : file_(std::tmpfile()) { EXPECT_NE(file_, nullptr); }
  ~CapturedFd() {
    if (file_) std::fclose(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  int Fd() const { return fileno(file_); }

  // Everything written so far.
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(Fd(), buf, sizeof buf, offset)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

// The produce service over a fresh in-memory catalogue, as start-up
// assembles it.
struct MemoryCatalogue {
  // The codes stored, sorted, read through the pages the list route reads.
  std::vector<std::string> Codes() const {
    std::vector<std::string> codes;
    produce::PageRequest request{std::nullopt, 1000};
    for (;;) {
      auto page = RunAwaitable(svc->List(request));
      EXPECT_TRUE(page.has_value());
      if (!page) break;
      for (const produce::StoredItem& stored : page->items) {
        produce::Item item;
        EXPECT_TRUE(produce::ReadJSON(stored.bytes, item));
        codes.push_back(item.code);
      }
      if (!page->next) break;
      request.after = page->next;
    }
    std::sort(codes.begin(), codes.end());
    return codes;
  }

  // Stores an item of each code, with no name and no price.
  void StoreCodes(const std::vector<std::string>& codes) {
    std::vector<produce::Item> items;
    for (const std::string& code : codes) items.push_back({code, "", std::nullopt});
    ASSERT_TRUE(RunAwaitable(svc->Add(items)).status);
  }

  std::shared_ptr<produce::Service> svc = produce::NewCatalogue();
};

// What a route table under test is made of: a router over a real in-memory
// catalogue, with a logger writing at debug level to a captured file. A
// table registers its routes on router_ and keeps router_.Chain() in chain_.
struct TableParts {
  CapturedFd log_;
  std::shared_ptr<logging::Logger> logger_ =
      std::make_shared<logging::Logger>(logging::Level::Debug, log_.Fd());
  MemoryCatalogue catalogue_;
  Router router_;
  Handler chain_;
};

}  // namespace catalogue::http::testing
