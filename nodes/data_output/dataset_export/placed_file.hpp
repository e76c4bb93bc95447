#pragma once

// Writing a file whole or not at all: the bytes go to a hidden temporary
// file in the target's folder, which then takes the target's name in one
// step, and never over an existing file unless asked to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vz::dataset_export {

// What tells one version of a file from another: its identity on disk and
// its size and modification time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` without following a last link; absent
// when there is none.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// Writes `text` to `target` (whose folder exists). Without `overwrite`, an
// existing file is never replaced: the temporary file is renamed with
// RENAME_NOREPLACE, or linked and unlinked where the file system refuses
// that, and an existing target throws Conflict. With `overwrite` the rename
// replaces it in one step. Throws InvalidArgument when the file cannot be
// written; nothing is left behind on any failure. `shown` is the path as
// configured, for messages.
FileStamp place_file(const std::filesystem::path& target, std::string_view text, bool overwrite,
                     std::string_view shown);

}  // namespace vz::dataset_export
