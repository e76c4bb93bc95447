#pragma once

// The portable binary form of node values: what a worker process or a
// cluster job reads its inputs from and writes its outputs to, and what the
// output store keeps on disk.
//
// A stream is a header ("VZNV", the format version, what it holds), the
// items, and a trailer ("VZND" and the CRC-32C of everything before it).
// Numbers are little-endian, doubles their IEEE bits, so a round trip is exact
// bit for bit. A matrix (a dataset's, an array's) starts on an 8-byte
// boundary of the stream and is one contiguous run of doubles in the
// dataset's own row-major order: reading it is a straight copy into the
// dataset's buffer (or a map of the file).
//
// A value of a plug-in's own type is written as its type name and whatever
// the codec the plug-in registered (PluginRegistrar::add_value_type) writes;
// reading it needs the same codec, so a reader is given the codecs of the
// plug-ins loaded.
//
// Readers check the header, the format version and, at finish(), the
// checksum; any mismatch, a truncated stream or an unknown item throws
// PortableFormatError naming the stream. Nothing here takes a lock: a writer
// or reader belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vurozivoze/core/checksum.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/node_types.hpp"

namespace vz {

// Raised when a stream in the portable form cannot be read: damaged,
// truncated, of another format version, or holding a value type no loaded
// plug-in reads.
class PortableFormatError : public ExecutionFailure {
 public:
  using ExecutionFailure::ExecutionFailure;
};

// The version written into every stream; a reader refuses any other.
inline constexpr std::uint16_t kPortableFormatVersion = 1;

// What a stream holds.
enum class PortableContent : std::uint16_t { Value = 1, Outputs = 2, Inputs = 3 };

class PortableWriter;
class PortableReader;

// How a plug-in's own value type is written and read back.
struct ValueTypeCodec {
  std::string type_name;  // CustomValue::type_name() of the values it handles
  std::function<void(const CustomValue&, PortableWriter&)> encode;
  std::function<std::shared_ptr<const CustomValue>(PortableReader&)> decode;
  // The plug-in directory that registered it (set by discovery), so that a
  // worker can load the plug-ins its inputs' value types come from.
  std::string plugin_dir;
};

// The codecs of the loaded plug-ins, by type name; the first registered for a
// name is kept.
class ValueTypeCodecs {
 public:
  void add(ValueTypeCodec codec);
  const ValueTypeCodec* find(std::string_view type_name) const;
  const std::vector<ValueTypeCodec>& all() const { return codecs_; }

 private:
  std::vector<ValueTypeCodec> codecs_;
};

// Writes one stream to a file descriptor (buffered; a matrix goes to the
// descriptor straight from its buffer) or appends it to a string.
class PortableWriter {
 public:
  PortableWriter(int fd, PortableContent content, const ValueTypeCodecs* codecs = nullptr);
  PortableWriter(std::string& out, PortableContent content,
                 const ValueTypeCodecs* codecs = nullptr);
  ~PortableWriter();
  PortableWriter(const PortableWriter&) = delete;
  PortableWriter& operator=(const PortableWriter&) = delete;

  // Items; a codec uses these for the contents of its value.
  void u8(std::uint8_t v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view v);
  // A count, padding to the next 8-byte boundary, then the doubles.
  void doubles(std::span<const double> values);
  void value(const NodeValue& v);

  void outputs(const NodeOutputs& outputs);
  void inputs(const InputMap& inputs);

  // Writes the trailer and flushes. Throws on a failed write (as every item
  // may). A writer not finished leaves an incomplete stream that no reader
  // accepts.
  void finish();

 private:
  void put(const void* data, std::size_t size);
  void put_large(const void* data, std::size_t size);
  void pad_to_8();
  void flush();
  void write_registry(const std::shared_ptr<ParameterRegistry>& registry);

  int fd_ = -1;
  std::string* out_ = nullptr;
  std::string buffer_;
  std::uint64_t offset_ = 0;  // bytes of the stream so far
  Crc32c crc_;
  const ValueTypeCodecs* codecs_;
  std::vector<const ParameterRegistry*> registries_;  // written so far, by index
};

// Reads one stream from a file descriptor or a piece of memory. `name` (a
// path, "worker output") goes into error messages.
class PortableReader {
 public:
  PortableReader(int fd, std::string name, PortableContent content,
                 const ValueTypeCodecs* codecs = nullptr);
  PortableReader(std::string_view bytes, std::string name, PortableContent content,
                 const ValueTypeCodecs* codecs = nullptr);
  ~PortableReader();
  PortableReader(const PortableReader&) = delete;
  PortableReader& operator=(const PortableReader&) = delete;

  std::uint8_t u8();
  std::uint64_t u64();
  std::int64_t i64();
  double f64();
  std::string string();
  std::vector<double> doubles();
  NodeValue value();

  NodeOutputs outputs();
  InputMap inputs();

  // Reads the trailer and compares the checksum with what was read.
  void finish();

  [[noreturn]] void fail(const std::string& what) const;

 private:
  void get(void* data, std::size_t size);
  void skip_padding();
  std::uint64_t count(std::uint64_t item_size);
  void header(PortableContent content);
  std::shared_ptr<ParameterRegistry> read_registry();
  ValueBuffer matrix(std::uint64_t cells);

  int fd_ = -1;
  std::string_view memory_;
  std::string name_;
  std::vector<char> buffer_;
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_end_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_hint_ = 0;  // bytes known to remain (files); 0 when unknown
  Crc32c crc_;
  const ValueTypeCodecs* codecs_;
  std::vector<std::shared_ptr<ParameterRegistry>> registries_;
  int depth_ = 0;
};

// One value in a file of its own, written to a temporary name and renamed,
// so that a reader never sees half a file.
void save_portable_value(const std::filesystem::path& path, const NodeValue& value,
                         const ValueTypeCodecs* codecs = nullptr);
NodeValue load_portable_value(const std::filesystem::path& path,
                              const ValueTypeCodecs* codecs = nullptr);

void save_portable_outputs(const std::filesystem::path& path, const NodeOutputs& outputs,
                           const ValueTypeCodecs* codecs = nullptr);
NodeOutputs load_portable_outputs(const std::filesystem::path& path,
                                  const ValueTypeCodecs* codecs = nullptr);

// The typed metadata of an output read back from the portable form: the
// record's own JSON as it was written, type name included, so that every
// answer shows it exactly as the node type made it.
class StoredMetadata final : public NodeMetadataBase {
 public:
  StoredMetadata(std::string type_name, std::string json, Timestamp created);
  void write_json(JsonWriter& w) const override;
  std::string_view metadata_type_name() const override { return type_name_; }
  const std::string& json() const { return json_; }

 private:
  std::string type_name_;
  std::string json_;
};

}  // namespace vz
