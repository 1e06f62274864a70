// The in-memory Store: a ramdb::Table of its own with one index by id, and
// beside it two ordered indexes (by folded code, by folded name) for the
// sorted orders, all behind one store lock that every change and every
// sorted or filtered page holds, so the table and the orders change together.
// Each record keeps the item's facets (search.h) in front of its bytes, so a
// filtered walk reads them in place. Each operation runs when awaited and
// completes without suspending (no post, no timer), so a caller pays no trip
// through the executor. A batch, a removal and a page each take the lock
// once, which makes them the atomic steps store.h promises. Always available.
//
// A later write path (a replace) keeps the orders right by calling, under
// the store lock and with the table change, DropFromOrders on the record it
// takes out and FileInOrders on FiledOf the record it puts in.
#pragma once

#include <memory>

#include "internal/produce/store.h"

namespace produce {

// A new, empty store that lives as long as its last reference.
std::shared_ptr<Store> NewMemoryStore();

}  // namespace produce
