// The journal's fixed error values. Failures wrap one of them with the file,
// the offset or the system's reason, so a caller asks errors::Is(err,
// journal::ErrUnavailable) and logs err.Message().
#pragma once

#include "pkg/errors/errors.h"

namespace catalogue::journal {

// A write, a sync or a file operation failed, or the journal is not trusted
// after a failed sync: nothing of the append is durable. Retrying may succeed
// once the disk has room again (or after a snapshot, when untrusted).
inline const errors::Error ErrUnavailable{"journal: unavailable"};
// A snapshot or journal file holds a bad record before its end, or the files
// do not form one history: replay cannot go on without losing records.
inline const errors::Error ErrCorrupt{"journal: corrupt"};
// Another process holds the journal's lock.
inline const errors::Error ErrLocked{"journal: locked"};
// A snapshot is already being written.
inline const errors::Error ErrBusy{"journal: snapshot in progress"};

}  // namespace catalogue::journal
