// Error values of the HTTP layer.
#pragma once

#include "pkg/errors/errors.h"

namespace catalogue::http {

// Stands in for an absent error given to WriteError.
inline const errors::Error ErrUnknownError{"unknown error occurred"};
// WriteError was given a status code outside the status-text table.
inline const errors::Error ErrUnrecognizedCode{"unrecognized status code"};

}  // namespace catalogue::http
