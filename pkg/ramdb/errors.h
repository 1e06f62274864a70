// The database's fixed error values. Operations return these very values, so
// callers compare what they get with them (identity, not text); each carries
// the code of its kind of failure.
#pragma once

#include "pkg/errors/errors.h"

namespace catalogue::ramdb {

inline const errors::Error ErrNoTable{"table does not exist", errors::ErrorCode::kNotFound};
inline const errors::Error ErrTableExists{"table already exists",
                                          errors::ErrorCode::kAlreadyExists};
inline const errors::Error ErrNoRecord{"record does not exist", errors::ErrorCode::kNotFound};
inline const errors::Error ErrRecordExists{"record already exists",
                                           errors::ErrorCode::kAlreadyExists};
// A conditional change whose condition did not hold; nothing changed.
inline const errors::Error ErrConditionFailed{"record is not the one expected",
                                              errors::ErrorCode::kFailedPrecondition};
inline const errors::Error ErrNoIndex{"index does not exist", errors::ErrorCode::kNotFound};
inline const errors::Error ErrInvalidIndex{"invalid index column",
                                           errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrIndexExists{"index already exists",
                                          errors::ErrorCode::kAlreadyExists};

}  // namespace catalogue::ramdb
