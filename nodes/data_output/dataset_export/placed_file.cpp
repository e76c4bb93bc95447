/*
 * Stores a text under a target name so that a reader finds either the complete file or none of the
 * new content. The text is written to a temporary file in the same folder, flushed and closed, and
 * only then given the target's name, by a replacing rename or by one that refuses an existing
 * name. Each failure up to that step removes the temporary file and throws; on success the stamp
 * of the target is returned.
 */
#include "data_output/dataset_export/placed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "vurozivoze/core/errors.hpp"

namespace vz::dataset_export {
namespace {

namespace fs = std::filesystem;

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// A fresh hidden name beside `target`: files whose name starts with '.' are
// refused to every node, so no one reads the file half-written.
fs::path temporary_beside(const fs::path& target) {
  std::random_device device;
  char suffix[32];
  // The suffix takes 25 characters and the terminator, which fits the 32: a dot, two numbers of 8
  // hex digits and ".partial".
  std::snprintf(suffix, sizeof suffix, ".%08x%08x.partial", device(), device());
  return target.parent_path() / ("." + target.filename().string() + suffix);
}

// One write may take only part of the text, so the loop drops what was taken and goes on with the
// rest; a call interrupted by a signal is simply repeated.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw InvalidArgument("The file could not be written: " + reason(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// Gives the complete temporary file the target's name, never replacing an
// existing file.
void place_without_replacing(const fs::path& partial, const fs::path& target,
                             std::string_view shown) {
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return;
  // Saved at once, because later calls may overwrite errno.
  int error = errno;
  // File systems without the flag: a hard link fails on an existing name
  // just the same.
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    // For a moment the file has both names; removing the temporary one leaves the target as its
    // only name.
    if (::link(partial.c_str(), target.c_str()) == 0) {
      ::unlink(partial.c_str());
      return;
    }
    error = errno;
  }
  if (error == EEXIST)
    throw Conflict("The file \"" + std::string(shown) +
                   "\" exists already; set overwrite to replace it, or choose another file_path");
  throw InvalidArgument("The file \"" + std::string(shown) +
                        "\" could not be stored: " + reason(error));
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  // Any failure of lstat counts as absent, not only a missing name. A symbolic link is stamped
  // itself, so even a dangling one counts as present.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FileStamp place_file(const fs::path& target, std::string_view text, bool overwrite,
                     std::string_view shown) {
  // An early refusal that saves writing the text. It doesn't decide alone: a file created after
  // this check is still caught by place_without_replacing.
  if (!overwrite && stamp_of(target))
    throw Conflict("The file \"" + std::string(shown) +
                   "\" exists already; set overwrite to replace it, or choose another file_path");
  const fs::path partial = temporary_beside(target);
  // O_EXCL makes the open fail if the temporary name is already taken, so no other file is written
  // into.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    throw InvalidArgument("The file \"" + std::string(shown) +
                          "\" could not be written: " + reason(errno));
  bool closed = false;
  try {
    write_all(fd, text);
    // Flushed before the rename, so that the target's name isn't given to content still waiting to
    // reach the disk.
    if (::fsync(fd) != 0) throw InvalidArgument("The file could not be written: " + reason(errno));
    // Set before the call because Linux releases the descriptor even when close reports an error;
    // a second close could hit a descriptor another thread has just been given.
    closed = true;
    if (::close(fd) != 0) throw InvalidArgument("The file could not be written: " + reason(errno));
  } catch (...) {
    if (!closed) ::close(fd);
    ::unlink(partial.c_str());
    throw;
  }
  try {
    // Both names are in one folder, so the rename normally stays within one file system, which it
    // needs to be a single step.
    if (overwrite) {
      if (::rename(partial.c_str(), target.c_str()) != 0)
        throw InvalidArgument("The file \"" + std::string(shown) +
                              "\" could not be stored: " + reason(errno));
    } else {
      place_without_replacing(partial, target, shown);
    }
  } catch (...) {
    ::unlink(partial.c_str());
    throw;
  }
  const auto stamp = stamp_of(target);
  if (!stamp)
    throw InvalidArgument("The file \"" + std::string(shown) + "\" vanished once written");
  return *stamp;
}

}  // namespace vz::dataset_export
