#include "cmd/api/lifecycle.h"

#include <signal.h>

#include <cstdlib>

namespace api {

namespace {

sigset_t CaughtSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalNotifier::SignalNotifier(Queue<int>& out) {
  const sigset_t set = CaughtSignals();
  CHECK(pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0, "cannot block SIGINT and SIGTERM");
  thread_ = std::thread([this, &out] { Loop(out); });
}

SignalNotifier::~SignalNotifier() {
  stop_.store(true);
  // Wakes the waiting thread; with the signal blocked this only ends its wait.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalNotifier::Loop(Queue<int>& out) {
  const sigset_t set = CaughtSignals();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stop_.load()) return;
    out.TryPut(sig);
  }
}

}  // namespace api
