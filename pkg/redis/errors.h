// The fixed errors of Redis calls. They are all transport failures; an error
// reply of the server is not among them but a Reply of kind kError.
#pragma once

#include "pkg/errors/errors.h"

namespace catalogue::redis {

// No connection to the server at the moment of the call; reconnecting goes on.
inline const errors::Error ErrUnavailable{"redis: store unavailable"};
// The reply did not come within the call deadline; the connection was dropped.
inline const errors::Error ErrTimeout{"redis: no reply within the deadline"};
// The connection broke with the call sent and its reply not yet read.
inline const errors::Error ErrConnectionLost{"redis: connection lost"};
// The server's bytes were not the Redis protocol; the connection was dropped.
inline const errors::Error ErrProtocol{"redis: protocol error"};
// The client was closed.
inline const errors::Error ErrClosed{"redis: client closed"};

}  // namespace catalogue::redis
