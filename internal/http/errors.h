// Error values of the HTTP layer.
#pragma once

#include "pkg/errors/errors.h"

namespace http {

// Stands in for an absent error given to writeError.
inline const errors::Error ErrUnknownError{"unknown error occurred"};
// writeError was given a status code outside the status-text table.
inline const errors::Error ErrUnrecognizedCode{"unrecognized status code"};

}  // namespace http
