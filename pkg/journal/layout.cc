/*
 * Maps between a journal's path and the files around it. Lock opens and locks the path itself and
 * splits it into directory and name; the Layout keeps that descriptor and so the lock. The path
 * builders turn a generation into a file name, and List goes the other way, parsing directory
 * entries back into generations. Both directions share the suffix constants, so a changed suffix
 * would hide existing files.
 */
#include "pkg/journal/layout.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "pkg/journal/errors.h"

namespace catalogue::journal {
namespace {

constexpr const char* kLogSuffix = ".log";
constexpr const char* kSnapshotSuffix = ".snap";
constexpr const char* kTempSuffix = ".snap.tmp";

// The generation of entry when it is name.<digits><suffix>.
bool ParseGeneration(std::string_view entry, std::string_view name, std::string_view suffix,
                     std::uint64_t& generation) {
  if (!entry.starts_with(name) || !entry.ends_with(suffix)) return false;
  entry.remove_prefix(name.size());
  entry.remove_suffix(suffix.size());
  if (entry.size() < 2 || entry[0] != '.') return false;
  entry.remove_prefix(1);
  if (!std::ranges::all_of(entry, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros are fine, so "000012" gives 12. A number too large for 64 bits comes back as an
  // error in ec, and 0 is refused because generations start at 1.
  const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), generation);
  return ec == std::errc() && end == entry.data() + entry.size() && generation > 0;
}

}  // namespace

errors::Result<Layout> Layout::Lock(const std::string& path) {
  auto fd = OpenFile(path, O_RDWR | O_CREAT);
  if (!fd) return errors::Fail(fd.error());
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; without it the call would wait for
  // the holder to close.
  if (::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return errors::Fail(
          errors::Wrap(ErrLocked, "journal: " + path + " is in use by another process (locked)"));
    }
    return errors::Fail(SystemError("lock", path, err));
  }
  const std::string_view whole = path;
  const std::size_t slash = whole.rfind('/');
  std::string_view dir = ".";
  std::string_view name = whole;
  if (slash != std::string_view::npos) {
    // "data/produce" gives "data" and "produce"; "/produce" keeps "/" as its directory, where
    // cutting at the slash would leave an empty string.
    dir = slash == 0 ? whole.substr(0, 1) : whole.substr(0, slash);
    name = whole.substr(slash + 1);
  }
  return Layout(path, std::string(dir), std::string(name), std::move(*fd));
}

std::string Layout::Name(std::uint64_t generation, const char* suffix) const {
  std::string digits = std::to_string(generation);
  // Pads to at least six digits: 2 becomes "000002", while 1234567 stays as it is.
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return path_ + "." + digits + suffix;
}

std::string Layout::LogPath(std::uint64_t generation) const { return Name(generation, kLogSuffix); }
std::string Layout::SnapshotPath(std::uint64_t generation) const {
  return Name(generation, kSnapshotSuffix);
}
std::string Layout::TempPath(std::uint64_t generation) const {
  return Name(generation, kTempSuffix);
}

errors::Result<Layout::Listing> Layout::List() const {
  auto entries = ListDirectory(dir_);
  if (!entries) return errors::Fail(entries.error());
  Listing listing;
  for (const std::string& entry : *entries) {
    std::uint64_t generation = 0;
    // An entry fits one suffix at most, since a name ending in ".snap.tmp" does not end in
    // ".snap".
    if (ParseGeneration(entry, name_, kLogSuffix, generation)) {
      listing.logs.push_back(generation);
    } else if (ParseGeneration(entry, name_, kSnapshotSuffix, generation)) {
      listing.snapshots.push_back(generation);
    } else if (ParseGeneration(entry, name_, kTempSuffix, generation)) {
      listing.temps.push_back(generation);
    }
  }
  std::ranges::sort(listing.logs);
  std::ranges::sort(listing.snapshots);
  std::ranges::sort(listing.temps);
  return listing;
}

}  // namespace catalogue::journal
