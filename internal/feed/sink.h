// The feed as an in-memory store's ChangeSink: every change step of the
// store publishes its changes, in the same hold of the store's lock as the
// change, so the feed's order is the order the changes took effect and no
// change is in the table without its event.
#pragma once

#include <memory>
#include <span>

#include "internal/feed/feed.h"
#include "internal/produce/store.h"

namespace catalogue::feed {

class FeedSink final : public produce::ChangeSink {
 public:
  explicit FeedSink(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}

  // The feed never refuses a change.
  errors::Status Admit() override { return {}; }
  // Publishes the changes; nothing to wait for.
  std::shared_ptr<produce::Durability> Record(std::span<const produce::Change> changes,
                                              const produce::Footprint&) override {
    feed_->Publish(changes);
    return nullptr;
  }

 private:
  std::shared_ptr<Feed> feed_;
};

}  // namespace catalogue::feed
