// The quick reading of a posted body of the common shape, beside the full
// decoding of decode.h: one pass over the bytes that writes each item's key
// and stored text straight into the batch, with no JSON parser, no Item and
// no second serialisation.
//
// The shape it reads is a strict part of JSON: an array of objects whose
// members are "code", "name" and "price" (names matched without regard to
// ASCII case, each at most once), the code and name strings without escapes
// of printable ASCII and well-formed UTF-8 beyond it (or null), the price
// null or exactly {"amount":<integer of at most 15 digits>,"currency":<a
// string of printable ASCII without escapes>}, with
// JSON whitespace anywhere between tokens. Any other body, well-formed or
// not, is declined and left to the full decoding: what the quick reading
// gives is then never seen.
//
// Pure, keeps no state between calls, safe from any thread.
#pragma once

#include <string_view>

#include "internal/produce/store.h"

namespace catalogue::produce {

// Appends to `into` the key and stored text of each item of body and answers
// true when body has the shape above; the entries are then exactly those
// DecodeBatch makes of the body through DecodeItems: ToLower of the code and
// WriteJSON of the item. Answers false for any other body, with `into`
// holding anything (Clear it before reuse).
bool DecodePlainBatch(std::string_view body, ItemBatch& into);

}  // namespace catalogue::produce
