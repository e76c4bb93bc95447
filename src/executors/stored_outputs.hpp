#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vz::executors {

// Outputs computed by workers, kept as files in the portable form under
// their key in a folder of the work directory, so that the same work is not
// done again: after a restart of the service, or by another instance that
// shares the directory. The folder is held to a byte budget; storing evicts
// the least recently used files (by modification time, which a use renews)
// until the rest fits.
//
// Files are only ever renamed into place, so a reader sees a whole file or
// none; several threads and processes may use one folder at once.
class StoredOutputs {
 public:
  StoredOutputs(std::filesystem::path dir, std::uint64_t max_bytes);

  // The key of one execution's outputs: its cache key, with its node type,
  // that type's plug-in version and the portable format version, so that a
  // changed plug-in or format never reads old files.
  static std::string key_for(const std::string& cache_key, const std::string& node_type,
                             const std::string& plugin_version);

  // The file of the outputs under `key`, marked as used now; absent when
  // there is none.
  std::optional<std::filesystem::path> find(const std::string& key) const;
  // Moves the file `outputs` into the folder under `key`, then evicts.
  void keep(const std::string& key, const std::filesystem::path& outputs);
  // Drops the file under `key` (one that could not be read).
  void forget(const std::string& key);

  const std::filesystem::path& directory() const { return dir_; }

 private:
  void evict() const;

  std::filesystem::path dir_;
  std::uint64_t max_bytes_;
};

}  // namespace vz::executors
