#pragma once

// The data directory: where nodes read data files from and where uploads are
// written. Every path a node takes from its configuration or a request goes
// through resolve_data_file (or, for a file about to be written,
// refuse_service_file), so that no node reads or writes the service's own
// files or anything outside the folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace vz::nodes {

// VUROZIVOZE_DATA_DIR when set, else data/ under the service's working
// directory (made at start-up; it may be missing when nodes run elsewhere).
std::filesystem::path data_directory();

// The existing regular file `path` names, relative to the data directory
// (or absolute), with every symbolic link resolved. Throws InvalidArgument
// for a path with a NUL character or a name too long for the file system,
// one that resolves outside the data directory, and one the service keeps
// to itself (see refuse_service_file); NotFound when there is no such file.
std::filesystem::path resolve_data_file(std::string_view path);

// Where a file named by `path` (relative to the data directory, or absolute)
// is to be written: the same checks as resolve_data_file, links resolved as
// far as the path exists, and the folders on the way made. The file itself
// need not exist; throws InvalidArgument when it exists and is no regular
// file (a folder).
std::filesystem::path resolve_data_target(std::string_view path);

// Throws InvalidArgument when `resolved` (absolute, links resolved) is one of
// the service's own files or lies in a hidden place: its configuration file
// (the path start-up exports as VUROZIVOZE_CONFIG_PATH), its database
// (VUROZIVOZE_DB_PATH, else vurozivoze.db in the working directory) with the
// database's -wal, -shm and -journal files, or a file or folder below the
// data directory whose name starts with '.'. `given` is the path as the
// client wrote it, for the message.
void refuse_service_file(const std::filesystem::path& resolved, std::string_view given);

// A plain file name for an upload: letters, digits, '.', '-', '_' and
// spaces, not starting with a dot. Throws InvalidArgument otherwise.
std::string checked_upload_name(std::string_view name);

}  // namespace vz::nodes
