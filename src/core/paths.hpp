#pragma once

#include <filesystem>
#include <optional>

namespace vz {

// Directory of the running framework library (libvurozivoze): the build
// stages the built-in node plug-ins and the documentation assets beside it.
std::filesystem::path framework_directory();

// Directory of the running program.
std::filesystem::path executable_directory();

// The directory of the program's accompanying files in an installed build
// (<prefix>/share/vurozivoze beside <prefix>/bin); absent in a build tree,
// which is how a development run is told apart from an installed one.
std::optional<std::filesystem::path> resource_directory();

}  // namespace vz
