/*
 * Keeps finished outputs as one file per key in a single directory and holds their total size to a
 * byte budget. The directory itself is the only index: a lookup renews a file's modification time,
 * and eviction reads those times back to choose what goes first. No list is held in memory, so
 * objects on the same directory see each other's files.
 */
#include "executors/stored_outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/digest.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace vz::executors {
namespace fs = std::filesystem;

namespace {
constexpr const char* kSuffix = ".vzv";
}

StoredOutputs::StoredOutputs(fs::path dir, std::uint64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0700);
}

std::string StoredOutputs::key_for(const std::string& cache_key, const std::string& node_type,
                                   const std::string& plugin_version) {
  // The line breaks keep neighbouring parts apart: without them, "ab" with "c" and "a" with "bc"
  // would hash alike.
  return sha256_hex(cache_key + "\n" + node_type + "\n" + plugin_version + "\n" +
                    std::to_string(kPortableFormatVersion));
}

std::optional<fs::path> StoredOutputs::find(const std::string& key) const {
  const fs::path file = dir_ / (key + kSuffix);
  // Renewing the time both finds the file and marks it used.
  if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) return std::nullopt;
  return file;
}

void StoredOutputs::keep(const std::string& key, const fs::path& outputs) {
  std::error_code ec;
  // Replaces a file already under this key. If the rename fails, nothing is stored and eviction is
  // skipped.
  fs::rename(outputs, dir_ / (key + kSuffix), ec);
  if (!ec) evict();
}

void StoredOutputs::forget(const std::string& key) {
  std::error_code ec;
  fs::remove(dir_ / (key + kSuffix), ec);
}

void StoredOutputs::evict() const {
  struct Entry {
    fs::path path;
    std::uint64_t bytes;
    fs::file_time_type used;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir_, ec)) {
    if (item.path().extension() != kSuffix) continue;
    std::error_code e1, e2;
    const auto bytes = item.file_size(e1);
    const auto used = item.last_write_time(e2);
    if (e1 || e2) continue;  // gone meanwhile
    entries.push_back({item.path(), bytes, used});
    total += bytes;
  }
  if (total <= max_bytes_) return;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.used < b.used; });
  // Oldest first: with a budget of 100 and files of 60, 30 and 40 bytes, removing the 60 brings
  // 130 down to 70 and the other two stay.
  for (const Entry& e : entries) {
    if (total <= max_bytes_) break;
    std::error_code ignored;
    fs::remove(e.path, ignored);
    total -= e.bytes;
  }
}

}  // namespace vz::executors
