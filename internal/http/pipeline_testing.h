// Test doubles for the request pipeline's unit tests: an in-memory response
// writer, a captured file descriptor and a request builder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/handler.h"

namespace http::testing {

// Keeps what a handler wrote, with the server's rules: only the first status
// counts and body bytes imply status 200.
class FakeWriter : public ResponseWriter {
 public:
  bhttp::fields& Header() override { return header; }
  void WriteHeader(int s) override {
    ++writeHeaderCalls;
    if (!status) status = s;
  }
  void Write(std::string_view data) override {
    if (!status) status = 200;
    body += data;
  }

  bhttp::fields header;
  std::optional<int> status;
  std::string body;
  int writeHeaderCalls = 0;
};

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

// A request as the server hands it to the pipeline.
inline Request MakeRequest(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = r.target.substr(0, r.target.find('?'));
  for (auto& [name, value] : headers) r.header.insert(name, value);
  r.host = r.header[bhttp::field::host];
  r.remoteAddr = "192.0.2.7:41000";
  r.peerIP = "192.0.2.7";
  return r;
}

// Runs the handler made by stage around inner.
inline void Serve(const Stage& stage, Handler inner, ResponseWriter& w, Request& r) {
  stage(std::move(inner))(w, r);
}

}  // namespace http::testing
