// The in-memory Store: a ramdb::Table of its own with one index, behind the
// table's one lock. Each operation runs when awaited and completes without
// suspending (no post, no timer), so a caller pays no trip through the
// executor. A batch, a removal and a page each take the lock once, which
// makes them the atomic steps store.h promises. Always available.
#pragma once

#include <memory>

#include "internal/produce/store.h"

namespace produce {

// A new, empty store that lives as long as its last reference.
std::shared_ptr<Store> NewMemoryStore();

}  // namespace produce
