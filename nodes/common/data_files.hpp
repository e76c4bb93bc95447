#pragma once

#include <filesystem>
#include <string_view>

namespace vz::file_input {

// The folder data files are read from and uploads are written to:
// VUROZIVOZE_DATA_DIR when set, else the service's working directory.
std::filesystem::path data_directory();

// The existing regular file `path` names, relative to the data directory
// (or absolute), with every symbolic link resolved. Throws InvalidArgument
// when it resolves outside the data directory, NotFound when there is no
// such file.
std::filesystem::path resolve_data_file(std::string_view path);

// A plain file name for an upload: letters, digits, '.', '-', '_' and
// spaces, not starting with a dot. Throws InvalidArgument otherwise.
std::string checked_upload_name(std::string_view name);

}  // namespace vz::file_input
