// The database's fixed error values. Operations return these very values, so
// callers compare what they get with them (identity, not text).
#pragma once

#include "pkg/errors/errors.h"

namespace ramdb {

inline const errors::Error ErrNoTable{"table does not exist"};
inline const errors::Error ErrTableExists{"table already exists"};
inline const errors::Error ErrNoRecord{"record does not exist"};
inline const errors::Error ErrRecordExists{"record already exists"};
inline const errors::Error ErrNoIndex{"index does not exist"};
inline const errors::Error ErrInvalidIndex{"invalid index column"};
inline const errors::Error ErrIndexExists{"index already exists"};

}  // namespace ramdb
