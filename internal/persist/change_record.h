// The journal record of one catalogue change (produce::Change): a kind byte
// ('c' created, 'u' updated, 'd' deleted), the key's length as 4 bytes
// little-endian, the key, then the item's bytes to the record's end. The
// framing and checksum around it are the journal's (pkg/journal/frame.h).
//
// Thread safety: none needed; the functions use only their arguments.
#pragma once

#include <string>
#include <string_view>

#include "internal/produce/store.h"
#include "pkg/errors/errors.h"

namespace catalogue::persist {

// Appends the record of change to out.
void AppendChangeRecord(const produce::Change& change, std::string& out);

// The change a record holds, with views into record; an error for a record
// no AppendChangeRecord made (unknown kind, a key longer than the record).
errors::Result<produce::Change> ParseChangeRecord(std::string_view record);

}  // namespace catalogue::persist
