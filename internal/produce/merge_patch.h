// JSON merge patches (RFC 7396) of a stored item: what PATCH applies.
//
// A patch may change the item's "name" and the members of its "price"
// ("amount", "currency"); a "code" member may only repeat the item's code, in
// any letter case (Unicode simple case mapping, as codes compare). Member
// names are matched exactly, as RFC 7396 merges them. The merged text is not
// checked here: the caller decodes it as an item by the rules of a posted
// item, so a patch whose result is not an item is refused there.
//
// Thread safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/produce/decode.h"
#include "pkg/errors/errors.h"

namespace catalogue::produce {

inline const errors::Error ErrPatchNotJSON{"merge patch: not JSON text",
                                           errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrPatchNotObject{"merge patch: not an object",
                                             errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrPatchMember{"merge patch: a member that cannot change",
                                          errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrPatchCode{"merge patch: the code is not the item's code",
                                        errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrPatchNumberRange{"merge patch: a number out of the range of a double",
                                               errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrPatchNotItem{"merge patch: the result is not an item",
                                           errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrStoredNotObject{"a stored item is not a JSON object"};

// Why a patch was refused: the error, and the problem as the strict answer
// names it (no index: the body is one object).
struct PatchRefusal {
  errors::Error cause;
  FieldError problem;
};

// The JSON text of `stored` (an item's JSON object) with `patch` merged into
// it, for the item of `code`. Refuses a patch that is not JSON, not an
// object, holds a number beyond the range of a double (which has no JSON
// text to merge into), or has a member other than those above, or a "code" that is not a
// string equal to `code` without regard to letter case. ErrStoredNotObject
// (internal) when `stored` is not a JSON object.
std::expected<std::string, PatchRefusal> MergePatch(std::string_view stored, std::string_view patch,
                                                    std::string_view code);

}  // namespace catalogue::produce
