/*
 * Saves node values, outputs and inputs as a binary stream and reads them back, through a file
 * descriptor or memory. A stream is an 8-byte header, the tagged items and an 8-byte trailer with
 * a CRC-32C of everything before it. Writer and reader mirror each other call by call, including
 * padding and registry numbering, so both sides have to change together. Calls run in the order
 * constructor, content, finish(), and the last one writes or checks the trailer. The file
 * functions wrap this with a temporary file on saving and a damage check on loading.
 */
#include "vurozivoze/nodes/portable_value.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz {

static_assert(std::endian::native == std::endian::little,
              "the portable value form stores numbers little-endian, as this machine does");

namespace {

// Together with the two 16-bit numbers that follow it, the magic fills exactly 8 bytes, so the
// first item starts on an 8-byte boundary.
constexpr std::array<char, 4> kStreamMagic{'V', 'Z', 'N', 'V'};
constexpr std::array<char, 4> kTrailerMagic{'V', 'Z', 'N', 'D'};
constexpr std::size_t kWriteBuffer = 1 << 16;
constexpr std::size_t kReadBuffer = 1 << 16;
// Lists and maps nest no deeper than this in a stream a reader accepts.
constexpr int kMaxDepth = 256;

// These numbers are stored in the streams. Renumbering or reusing one would make existing streams
// read as something else; a new kind needs a new number.
enum class Tag : std::uint8_t {
  Null = 0,
  False = 1,
  True = 2,
  Int = 3,
  Float = 4,
  Text = 5,
  List = 6,
  Dict = 7,
  Parameter = 8,
  Array = 9,
  DataSet = 10,
  Custom = 11,
};

enum class RegistryRef : std::uint8_t { New = 0, Earlier = 1 };

void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Writing a value stream failed");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads up to `size` bytes; fewer only at the end of the stream.
std::size_t read_some(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  std::size_t done = 0;
  // A pipe can deliver less than asked while more is still to come. Looping until zero bytes
  // arrive lets callers take a short result as the end of the stream.
  while (done < size) {
    const ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Reading a value stream failed");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Owns the descriptor and closes it on each way out of a scope. It cannot be copied, as two owners
// would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor no longer closes what the caller has taken over.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string file_label(const std::filesystem::path& path) {
  return "Value file '" + path.string() + "'";
}

}  // namespace

// --- codecs

void ValueTypeCodecs::add(ValueTypeCodec codec) {
  // The first codec registered for a name stays; a later one with the same name is dropped
  // silently.
  if (find(codec.type_name)) return;
  codecs_.push_back(std::move(codec));
}

const ValueTypeCodec* ValueTypeCodecs::find(std::string_view type_name) const {
  for (const auto& c : codecs_)
    if (c.type_name == type_name) return &c;
  return nullptr;
}

// --- metadata read back

StoredMetadata::StoredMetadata(std::string type_name, std::string json, Timestamp created)
    : type_name_(std::move(type_name)), json_(std::move(json)) {
  // Keeps the time stored in the stream, so metadata read back does not look newly made.
  created_at = created;
}

// The stored text is passed on as it is, so the metadata can be written again without knowing its
// original type.
void StoredMetadata::write_json(JsonWriter& w) const { w.raw_value(json_); }

// --- writer

PortableWriter::PortableWriter(int fd, PortableContent content, const ValueTypeCodecs* codecs)
    : fd_(fd), codecs_(codecs) {
  buffer_.reserve(kWriteBuffer);
  // The header goes through put() like everything else, so the checksum covers it and offset_
  // counts from the stream's first byte.
  put(kStreamMagic.data(), kStreamMagic.size());
  const std::uint16_t head[2] = {kPortableFormatVersion, static_cast<std::uint16_t>(content)};
  put(head, sizeof head);
}

PortableWriter::PortableWriter(std::string& out, PortableContent content,
                               const ValueTypeCodecs* codecs)
    : out_(&out), codecs_(codecs) {
  // `out` is appended to, not cleared, and must outlive the writer. Padding counts from the start
  // of this stream, whatever the string held before.
  put(kStreamMagic.data(), kStreamMagic.size());
  const std::uint16_t head[2] = {kPortableFormatVersion, static_cast<std::uint16_t>(content)};
  put(head, sizeof head);
}

// Does not flush: without finish() the buffered bytes and the trailer never reach the descriptor.
PortableWriter::~PortableWriter() = default;

void PortableWriter::put(const void* data, std::size_t size) {
  // An empty block (an empty matrix) may come with no storage at all.
  if (size == 0) return;
  // Checksum and offset advance when bytes are accepted, not when they reach the descriptor, so
  // buffering has no influence on either.
  crc_.update(data, size);
  offset_ += size;
  if (out_) {
    out_->append(static_cast<const char*>(data), size);
    return;
  }
  buffer_.append(static_cast<const char*>(data), size);
  if (buffer_.size() >= kWriteBuffer) flush();
}

// Blocks of 64 KiB or more skip the buffer and save a copy. What is already buffered has to be
// flushed first, or the block would overtake it in the stream.
void PortableWriter::put_large(const void* data, std::size_t size) {
  if (out_ || size < kWriteBuffer) {
    put(data, size);
    return;
  }
  crc_.update(data, size);
  offset_ += size;
  flush();
  write_all(fd_, data, size);
}

void PortableWriter::flush() {
  if (out_ || buffer_.empty()) return;
  write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

// At offset 13 the remainder is 5, so 3 zero bytes follow; at 16 none do. The zeros count towards
// offset and checksum, and the reader's skip_padding() consumes the same number.
void PortableWriter::pad_to_8() {
  static constexpr char zeros[8] = {};
  if (const auto rest = offset_ % 8) put(zeros, 8 - rest);
}

void PortableWriter::u8(std::uint8_t v) { put(&v, 1); }
void PortableWriter::u64(std::uint64_t v) { put(&v, sizeof v); }
void PortableWriter::i64(std::int64_t v) { put(&v, sizeof v); }
void PortableWriter::f64(double v) { put(&v, sizeof v); }

// The length comes first, in bytes, and there is no terminator, so text may contain zero bytes.
void PortableWriter::string(std::string_view v) {
  u64(v.size());
  put(v.data(), v.size());
}

void PortableWriter::doubles(std::span<const double> values) {
  // The count precedes the padding, so the numbers themselves start at a multiple of 8. The reader
  // has to keep to this order.
  u64(values.size());
  pad_to_8();
  put_large(values.data(), values.size_bytes());
}

// Identity is the address, not the contents. Two datasets on one registry followed by a third on
// another give New, Earlier 0, New. Since raw pointers are kept, the registries must stay alive as
// long as the writer is in use.
void PortableWriter::write_registry(const std::shared_ptr<ParameterRegistry>& registry) {
  // Datasets filtered from one another share their registry; it is written
  // once per stream and shared again when read.
  for (std::size_t i = 0; i < registries_.size(); ++i) {
    if (registries_[i] == registry.get()) {
      u8(static_cast<std::uint8_t>(RegistryRef::Earlier));
      u64(i);
      return;
    }
  }
  registries_.push_back(registry.get());
  u8(static_cast<std::uint8_t>(RegistryRef::New));
  string(record_to_json(*registry));
}

// Writes one tag byte and then the payload of that kind; lists and maps recurse for their items.
// PortableReader::value() reads the fields back in exactly this order.
void PortableWriter::value(const NodeValue& v) {
  const auto tag = [this](Tag t) { u8(static_cast<std::uint8_t>(t)); };
  const auto& s = v.storage();
  if (std::holds_alternative<std::monostate>(s)) {
    tag(Tag::Null);
  } else if (const bool* b = std::get_if<bool>(&s)) {
    tag(*b ? Tag::True : Tag::False);
  } else if (const auto* i = std::get_if<std::int64_t>(&s)) {
    tag(Tag::Int);
    i64(*i);
  } else if (const auto* d = std::get_if<double>(&s)) {
    tag(Tag::Float);
    f64(*d);
  } else if (const auto* text = std::get_if<std::string>(&s)) {
    tag(Tag::Text);
    string(*text);
  } else if (const auto* list = v.as_list()) {
    tag(Tag::List);
    u64(list->size());
    for (const auto& item : *list) value(item);
  } else if (const auto* dict = v.as_dict()) {
    tag(Tag::Dict);
    u64(dict->size());
    for (const auto& [key, item] : *dict) {
      string(key);
      value(item);
    }
  } else if (const auto* p = std::get_if<std::shared_ptr<const Parameter>>(&s)) {
    tag(Tag::Parameter);
    string(record_to_json(**p));
  } else if (const auto* a = std::get_if<std::shared_ptr<const DataArray>>(&s)) {
    tag(Tag::Array);
    // The number of dimensions and the extents come before the values, so the reader can rebuild
    // the shape.
    u64((*a)->shape.size());
    for (auto extent : (*a)->shape) u64(extent);
    doubles((*a)->values);
  } else if (const DataSet* ds = v.as_dataset()) {
    tag(Tag::DataSet);
    string(ds->name());
    // The flag keeps a missing description apart from an empty one.
    u8(ds->description() ? 1 : 0);
    if (ds->description()) string(*ds->description());
    // Dates are stored as raw tick counts, so they depend on the tick length of Timestamp;
    // changing that would shift dates in existing streams.
    i64(ds->created_date().time_since_epoch().count());
    i64(ds->updated_date().time_since_epoch().count());
    u64(ds->n_designs());
    u64(ds->n_columns());
    u64(ds->column_ids().size());
    for (auto id : ds->column_ids()) i64(id);
    write_registry(ds->registry());
    doubles(std::span<const double>(ds->raw_data(), ds->n_designs() * ds->n_columns()));
  } else if (const auto* c = std::get_if<std::shared_ptr<const CustomValue>>(&s)) {
    const std::string type = (*c)->type_name();
    const ValueTypeCodec* codec = codecs_ ? codecs_->find(type) : nullptr;
    // Without a codec there is no way to write the value, and skipping it would lose data
    // unnoticed, so the whole stream is given up.
    if (!codec)
      throw PortableFormatError("Value type '" + type +
                                "' has no portable form: its plug-in registers no codec for it");
    tag(Tag::Custom);
    string(type);
    // The codec writes through this same writer, so its bytes fall under the same checksum and
    // alignment. No length is stored: decode must read exactly what encode wrote.
    codec->encode(**c, *this);
  }
}

void PortableWriter::outputs(const NodeOutputs& outputs) {
  u64(outputs.size());
  for (const auto& [key, output] : outputs) {
    string(key);
    value(output.data);
    // A flag tells whether metadata follows: its type name, its JSON as text and its own creation
    // time. The output's creation time comes after that in either case.
    u8(output.metadata ? 1 : 0);
    if (output.metadata) {
      string(output.metadata->metadata_type_name());
      std::string json;
      JsonWriter w(json, JsonStyle::Compact);
      output.metadata->write_json(w);
      string(json);
      i64(output.metadata->created_at.time_since_epoch().count());
    }
    i64(output.created_at.time_since_epoch().count());
  }
}

void PortableWriter::inputs(const InputMap& inputs) {
  u64(inputs.size());
  for (const auto& [key, item] : inputs) {
    string(key);
    value(item);
  }
}

void PortableWriter::finish() {
  // The trailer bypasses put() so that the checksum does not include itself. It holds the 4-byte
  // end marker followed by the 4-byte sum.
  std::array<char, 8> trailer{};
  std::memcpy(trailer.data(), kTrailerMagic.data(), 4);
  const std::uint32_t sum = crc_.value();
  std::memcpy(trailer.data() + 4, &sum, 4);
  if (out_) {
    out_->append(trailer.data(), trailer.size());
  } else {
    buffer_.append(trailer.data(), trailer.size());
    flush();
  }
}

// --- reader

PortableReader::PortableReader(int fd, std::string name, PortableContent content,
                               const ValueTypeCodecs* codecs)
    : fd_(fd), name_(std::move(name)), buffer_(kReadBuffer), codecs_(codecs) {
  struct stat st {};
  // Just a regular file tells how much is left. The current position is subtracted because the
  // stream may start in the middle of a file. For a pipe the hint keeps its initial value, and
  // count() uses its fixed ceiling.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size >= at) remaining_hint_ = static_cast<std::uint64_t>(st.st_size - at);
  }
  header(content);
}

PortableReader::PortableReader(std::string_view bytes, std::string name, PortableContent content,
                               const ValueTypeCodecs* codecs)
    : memory_(bytes), name_(std::move(name)), codecs_(codecs) {
  // The reader does not copy the bytes, so the memory behind `bytes` must stay valid while it is
  // in use.
  remaining_hint_ = bytes.size();
  header(content);
}

PortableReader::~PortableReader() = default;

// Always throws; read_registry() and value() rely on that where they end in a call to it without a
// return.
void PortableReader::fail(const std::string& what) const {
  throw PortableFormatError(name_ + " " + what);
}

// Every byte comes through here, so offset and checksum match the writer's. It fills the whole
// request or fails as truncated.
void PortableReader::get(void* data, std::size_t size) {
  if (size == 0) return;
  char* p = static_cast<char*>(data);
  std::size_t done = 0;
  if (fd_ < 0) {
    const std::size_t at = offset_;
    // Subtracting rather than adding avoids overflow with a huge size. With 10 bytes in memory and
    // 8 consumed, a request for 4 fails, as 2 < 4.
    if (at > memory_.size() || memory_.size() - at < size) fail("is truncated");
    std::memcpy(p, memory_.data() + at, size);
    done = size;
  } else {
    while (done < size) {
      if (buffer_pos_ == buffer_end_) {
        // A large block goes straight to its destination.
        if (size - done >= buffer_.size()) {
          // This happens only with an empty buffer, so no earlier bytes are skipped. read_some()
          // returns short just at the end of the stream, which here means truncation.
          const std::size_t n = read_some(fd_, p + done, size - done);
          done += n;
          if (done < size) fail("is truncated");
          break;
        }
        buffer_pos_ = 0;
        // Fills the buffer ahead of need and waits for 64 KiB or the end of input. The descriptor
        // may thus stand past the stream's last byte afterwards, and a pipe's sender has to close
        // its end.
        buffer_end_ = read_some(fd_, buffer_.data(), buffer_.size());
        if (buffer_end_ == 0) fail("is truncated");
      }
      const std::size_t n = std::min(size - done, buffer_end_ - buffer_pos_);
      std::memcpy(p + done, buffer_.data() + buffer_pos_, n);
      buffer_pos_ += n;
      done += n;
    }
  }
  offset_ += size;
  crc_.update(data, size);
}

void PortableReader::skip_padding() {
  char pad[8];
  if (const auto rest = offset_ % 8) get(pad, 8 - rest);
}

// `item_size` is the fewest bytes one item can take. With 100 bytes in total, 60 consumed and 8
// per item, 40 / 8 = 5 items can follow, so a count of 6 is refused. Dividing instead of
// multiplying keeps a huge count from overflowing.
std::uint64_t PortableReader::count(std::uint64_t item_size) {
  const std::uint64_t n = u64();
  // A damaged count must not turn into a huge allocation before the checksum
  // has its say: no count may promise more bytes than the stream still holds.
  if (remaining_hint_ > 0) {
    const std::uint64_t left = remaining_hint_ > offset_ ? remaining_hint_ - offset_ : 0;
    if (item_size > 0 && n > left / item_size) fail("is damaged: a length exceeds the stream");
  } else if (item_size > 0 && n > (std::uint64_t{1} << 40) / item_size) {
    // With the size unknown, the ceiling is 2^40 bytes in all: for 8-byte items, a count above
    // 2^37 is refused.
    fail("is damaged: a length exceeds any value");
  }
  return n;
}

void PortableReader::header(PortableContent content) {
  std::array<char, 4> magic{};
  get(magic.data(), magic.size());
  // The magic is checked first, so that a foreign file is reported as such and not as one with an
  // odd version.
  if (magic != kStreamMagic) fail("is not a node value stream");
  std::uint16_t head[2] = {};
  get(head, sizeof head);
  if (head[0] != kPortableFormatVersion)
    fail("has format version " + std::to_string(head[0]) + "; this service reads version " +
         std::to_string(kPortableFormatVersion));
  if (head[1] != static_cast<std::uint16_t>(content))
    fail("holds another kind of content than expected");
}

std::uint8_t PortableReader::u8() {
  std::uint8_t v = 0;
  get(&v, 1);
  return v;
}
std::uint64_t PortableReader::u64() {
  std::uint64_t v = 0;
  get(&v, sizeof v);
  return v;
}
std::int64_t PortableReader::i64() {
  std::int64_t v = 0;
  get(&v, sizeof v);
  return v;
}
double PortableReader::f64() {
  double v = 0;
  get(&v, sizeof v);
  return v;
}

std::string PortableReader::string() {
  // count(1) limits the length before the string is allocated.
  std::string out(count(1), '\0');
  get(out.data(), out.size());
  return out;
}

// `cells` must have gone through count() already, since the memory is reserved before the data is
// read. The numbers are read straight into the buffer.
ValueBuffer PortableReader::matrix(std::uint64_t cells) {
  ValueBuffer buffer;
  buffer.reserve(cells);
  get(buffer.append_unset(cells), cells * sizeof(double));
  return buffer;
}

std::vector<double> PortableReader::doubles() {
  const std::uint64_t n = count(sizeof(double));
  skip_padding();
  std::vector<double> out(n);
  get(out.data(), n * sizeof(double));
  return out;
}

// The index counts the registries read as New so far, which matches the writer's numbering as long
// as both handle datasets in the same order. An earlier reference returns the same object, so the
// datasets share it again.
std::shared_ptr<ParameterRegistry> PortableReader::read_registry() {
  const auto ref = static_cast<RegistryRef>(u8());
  if (ref == RegistryRef::Earlier) {
    const std::uint64_t index = u64();
    if (index >= registries_.size()) fail("is damaged: a registry reference points nowhere");
    return registries_[index];
  }
  if (ref != RegistryRef::New) fail("is damaged: unknown registry reference");
  const std::string json = string();
  try {
    auto registry =
        std::make_shared<ParameterRegistry>(record_from_json<ParameterRegistry>(parse_json(json)));
    registries_.push_back(registry);
    return registry;
  } catch (const std::exception& e) {
    // Turning parse errors into a PortableFormatError lets load_file() test them against the
    // checksum.
    fail(std::string("holds an unreadable parameter registry: ") + e.what());
  }
}

NodeValue PortableReader::value() {
  // Each nested call is one level, plain values included: 256 are accepted and the 257th fails.
  // This keeps a damaged stream from exhausting the stack.
  if (++depth_ > kMaxDepth) fail("nests values deeper than " + std::to_string(kMaxDepth));
  // Lowers the depth again on every return and on exceptions, so siblings in a list do not add up.
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{depth_};

  const auto tag = static_cast<Tag>(u8());
  switch (tag) {
    case Tag::Null:
      return NodeValue();
    case Tag::False:
      return NodeValue(false);
    case Tag::True:
      return NodeValue(true);
    case Tag::Int:
      return NodeValue(i64());
    case Tag::Float:
      return NodeValue(f64());
    case Tag::Text:
      return NodeValue(string());
    case Tag::List: {
      // An item takes at least its tag byte, hence 1.
      const std::uint64_t n = count(1);
      NodeValue::List items;
      items.reserve(n);
      for (std::uint64_t i = 0; i < n; ++i) items.push_back(value());
      return NodeValue(std::move(items));
    }
    case Tag::Dict: {
      // Two is a loose lower bound: the smallest entry, an empty key with a null, takes 9 bytes, 8
      // for the key's length and 1 for the tag.
      const std::uint64_t n = count(2);
      NodeValue::Dict entries;
      entries.reserve(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        // The key is read in a statement of its own because C++ does not fix the order in which
        // arguments are evaluated; inside one call the value might be read first.
        std::string key = string();
        entries.emplace_back(std::move(key), value());
      }
      return NodeValue(std::move(entries));
    }
    case Tag::Parameter: {
      const std::string json = string();
      try {
        return NodeValue(
            std::make_shared<const Parameter>(record_from_json<Parameter>(parse_json(json))));
      } catch (const std::exception& e) {
        fail(std::string("holds an unreadable parameter: ") + e.what());
      }
    }
    case Tag::Array: {
      const std::uint64_t dims = count(8);
      std::vector<std::size_t> shape;
      for (std::uint64_t i = 0; i < dims; ++i) shape.push_back(u64());
      std::vector<double> values = doubles();
      try {
        return NodeValue(std::make_shared<const DataArray>(std::move(shape), std::move(values)));
      } catch (const std::exception& e) {
        fail(std::string("holds an invalid array: ") + e.what());
      }
    }
    case Tag::DataSet: {
      DataSetInit init;
      // The fields must be read in the order the writer put them, one statement each.
      init.name = string();
      if (u8() != 0) init.description = string();
      init.created_date = Timestamp(Timestamp::duration(i64()));
      init.updated_date = Timestamp(Timestamp::duration(i64()));
      const std::uint64_t rows = u64();
      const std::uint64_t cols = u64();
      const std::uint64_t n_ids = count(8);
      init.column_ids.reserve(n_ids);
      for (std::uint64_t i = 0; i < n_ids; ++i) init.column_ids.push_back(i64());
      init.registry = read_registry();
      const std::uint64_t cells = count(sizeof(double));
      // The division guards the product against overflow. For 3 rows, 4 columns and 12 cells, 3 >
      // 12 / 4 is false and 12 matches. For 2^62 rows, 4 columns and 0 cells the product would
      // wrap to 0 and seem to match, but 2^62 > 0 refuses it first.
      if (cols != 0 && (rows > cells / cols || rows * cols != cells))
        fail("is damaged: a dataset's shape does not match its values");
      // Without columns any number of rows is accepted, as long as there are no cells.
      if (cols == 0 && cells != 0) fail("is damaged: a dataset's shape does not match its values");
      // Repeats the steps of doubles() by hand, because the shape check comes in between and the
      // cells go into a ValueBuffer.
      skip_padding();
      ValueBuffer values = matrix(cells);
      try {
        return NodeValue(
            std::make_shared<const DataSet>(std::move(init), std::move(values), rows, cols));
      } catch (const std::exception& e) {
        fail(std::string("holds an invalid dataset: ") + e.what());
      }
    }
    case Tag::Custom: {
      const std::string type = string();
      const ValueTypeCodec* codec = codecs_ ? codecs_->find(type) : nullptr;
      // A codec missing at this point ends the read: the item carries no length, so it cannot be
      // skipped.
      if (!codec) fail("holds a value of type '" + type + "', which no loaded plug-in reads");
      auto custom = codec->decode(*this);
      if (!custom) fail("holds a value of type '" + type + "' its codec could not read");
      return NodeValue(std::move(custom));
    }
  }
  // Every known tag has returned or thrown above, so just an unknown byte gets here.
  fail("is damaged: unknown item tag " + std::to_string(static_cast<int>(tag)));
}

NodeOutputs PortableReader::outputs() {
  const std::uint64_t n = count(1);
  NodeOutputs out;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string key = string();
    NodeOutput output;
    output.data = value();
    if (u8() != 0) {
      std::string type = string();
      std::string json = string();
      const Timestamp created{Timestamp::duration(i64())};
      // The original metadata class is not rebuilt; its type name and JSON text are kept instead.
      output.metadata =
          std::make_shared<const StoredMetadata>(std::move(type), std::move(json), created);
    }
    output.created_at = Timestamp(Timestamp::duration(i64()));
    // If a key occurs twice, the later output replaces the earlier one.
    out.insert_or_assign(std::move(key), std::move(output));
  }
  return out;
}

InputMap PortableReader::inputs() {
  const std::uint64_t n = count(1);
  InputMap out;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string key = string();
    out.insert_or_assign(std::move(key), value());
  }
  return out;
}

void PortableReader::finish() {
  // The sum is copied before the trailer is read, since get() would add the trailer's own bytes to
  // it.
  const Crc32c computed = crc_;
  std::array<char, 8> trailer{};
  get(trailer.data(), trailer.size());
  std::uint32_t stored = 0;
  std::memcpy(&stored, trailer.data() + 4, 4);
  if (std::memcmp(trailer.data(), kTrailerMagic.data(), 4) != 0)
    fail("is damaged: its end marker is missing");
  if (stored != computed.value()) {
    char text[64];
    std::snprintf(text, sizeof text, "(stored %08x, computed %08x)", stored, computed.value());
    fail(std::string("is damaged: checksum mismatch ") + text);
  }
}

// --- files

namespace {

template <class Write>
void save_file(const std::filesystem::path& path, PortableContent content,
               const ValueTypeCodecs* codecs, Write write) {
  // The temporary file lies next to the target, so the rename stays within one directory. The
  // process id keeps two processes that save the same path from sharing it.
  const std::filesystem::path temp = path.string() + ".part-" + std::to_string(::getpid());
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot write " + temp.string());
  try {
    PortableWriter writer(fd.get(), content, codecs);
    write(writer);
    writer.finish();
    // Closed by hand because close can still report a write error, which must stop the rename.
    // release() comes first so that the destructor does not close the number again.
    if (::close(fd.release()) != 0)
      throw std::system_error(errno, std::generic_category(), "Cannot write " + temp.string());
    // Renaming replaces the target in one step: readers find the old file or the complete new one,
    // never a part.
    std::filesystem::rename(temp, path);
  } catch (...) {
    // The error code overload does not throw, so a failed removal cannot hide the original error.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
}

// True when the whole file's checksum matches its trailer.
bool file_checksum_holds(int fd) {
  // Starts again at the beginning of the file, since the failed read left the position somewhere
  // inside it.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::vector<char> all;
  char chunk[1 << 16];
  for (;;) {
    const std::size_t n = read_some(fd, chunk, sizeof chunk);
    all.insert(all.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  // 16 bytes are the 8 of the header plus the 8 of the trailer; anything shorter cannot be a whole
  // stream.
  if (all.size() < 16) return false;
  Crc32c crc;
  // The sum covers all but the 8 trailer bytes and is compared with the last 4 bytes, as finish()
  // wrote them.
  crc.update(all.data(), all.size() - 8);
  std::uint32_t stored = 0;
  std::memcpy(&stored, all.data() + all.size() - 4, 4);
  return stored == crc.value();
}

template <class Read>
auto load_file(const std::filesystem::path& path, PortableContent content,
               const ValueTypeCodecs* codecs, Read read) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    throw PortableFormatError(file_label(path) + " cannot be opened: " + std::strerror(errno));
  try {
    PortableReader reader(fd.get(), file_label(path), content, codecs);
    auto result = read(reader);
    // The result is returned only after the checksum has matched, so no value from a damaged file
    // gets out.
    reader.finish();
    return result;
  } catch (const PortableFormatError&) {
    // A damaged byte may make the items unreadable before the checksum is
    // reached: say that the file is damaged rather than what it looked like.
    if (!file_checksum_holds(fd.get()))
      throw PortableFormatError(file_label(path) + " is damaged: checksum mismatch");
    // The bytes are as they were written, so the first error is the real one, such as another
    // format version or a type without a codec.
    throw;
  }
}

}  // namespace

void save_portable_value(const std::filesystem::path& path, const NodeValue& value,
                         const ValueTypeCodecs* codecs) {
  save_file(path, PortableContent::Value, codecs, [&](PortableWriter& w) { w.value(value); });
}

NodeValue load_portable_value(const std::filesystem::path& path, const ValueTypeCodecs* codecs) {
  // The content kind goes into the header check, so a file saved as outputs is refused here and
  // not misread as a value.
  return load_file(path, PortableContent::Value, codecs,
                   [](PortableReader& r) { return r.value(); });
}

void save_portable_outputs(const std::filesystem::path& path, const NodeOutputs& outputs,
                           const ValueTypeCodecs* codecs) {
  save_file(path, PortableContent::Outputs, codecs, [&](PortableWriter& w) { w.outputs(outputs); });
}

NodeOutputs load_portable_outputs(const std::filesystem::path& path,
                                  const ValueTypeCodecs* codecs) {
  return load_file(path, PortableContent::Outputs, codecs,
                   [](PortableReader& r) { return r.outputs(); });
}

}  // namespace vz
