// The design-pool reader: the one-pass reader of the external tool's run
// list and design pools, against the record layer reading the same text
// through a JSON tree, and against itself fed in pieces.
//
// The first byte picks the record (run list or design pool) and how the text
// is cut into pieces; the rest is the text. For any input:
//  - the one-pass reader and the tree + record layer accept the same texts
//    and build equal records (any disagreement is a fault);
//  - each throws only JsonParseError or ValidationError;
//  - the reader fed piece by piece, with and without the announced length,
//    gives the same record or fails as the one-shot reader does;
//  - an accepted record written back as text reads back equal (unless it
//    holds a number beyond the double range, which text writes as null).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "integrations/viruvi_models.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/record.hpp"

namespace {

[[noreturn]] void fault(const std::string& what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// What reading gave: the record, or the kind and text of the failure.
template <class T>
struct Outcome {
  std::optional<T> record;
  std::string failure_kind;  // "parse" or "validation"
  std::string message;
};

template <class T, class Read>
Outcome<T> attempt(Read&& read, std::string_view text, const char* who) {
  Outcome<T> out;
  try {
    out.record = read();
  } catch (const vz::JsonParseError& e) {
    out.failure_kind = "parse";
    out.message = e.what();
  } catch (const vz::ValidationError& e) {
    out.failure_kind = "validation";
    out.message = e.what();
  } catch (const std::exception& e) {
    fault(std::string(who) + " threw an unexpected " + typeid(e).name() + ": " + e.what(), text);
  }
  return out;
}

// The same failure, read whole and in pieces. A field that does not fit is
// reported in the same words. Boost.JSON's incremental parser holds back a
// token that a piece ends in the middle of (a literal, an escape, the bytes
// of a UTF-8 sequence) and judges it with the next piece, so a syntax fault
// in such a token is placed a few bytes off its place in the whole text (at
// most the longest such token, an escaped surrogate pair of 12 bytes), and
// may be named differently (a lone surrogate is "leading" or "trailing").
bool same_failure(const std::string& pieces, const std::string& whole) {
  if (pieces == whole) return true;
  static constexpr std::string_view kAt = "Invalid JSON at byte ";
  if (!pieces.starts_with(kAt) || !whole.starts_with(kAt)) return false;
  const auto p = std::stoull(pieces.substr(kAt.size()));
  const auto w = std::stoull(whole.substr(kAt.size()));
  return (p > w ? p - w : w - p) <= 12;
}

template <class T>
T parse_one_pass(std::string_view text) {
  if constexpr (std::is_same_v<T, vz::DesignRuns>)
    return vz::parse_design_runs(text);
  else
    return vz::parse_designs_of_run(text);
}

template <class T>
void check(std::string_view text, unsigned piece, bool announce) {
  const auto one_pass =
      attempt<T>([&] { return parse_one_pass<T>(text); }, text, "one-pass reader");
  const auto tree = attempt<T>([&] { return vz::record_from_json<T>(vz::parse_json(text)); }, text,
                               "record layer");

  if (one_pass.record.has_value() != tree.record.has_value())
    fault("one-pass reader " +
              (one_pass.record ? std::string("accepts") : "refuses (" + one_pass.message + ")") +
              " but the record layer " +
              (tree.record ? std::string("accepts") : "refuses (" + tree.message + ")"),
          text);
  if (one_pass.record && !(*one_pass.record == *tree.record))
    fault("one-pass reader and record layer build different records", text);
  // A text that is JSON is never refused as not JSON. (The one-pass reader
  // may stop at a field that does not fit before it reaches a later syntax
  // fault, so a text that is not JSON may be refused for its fields.)
  if (!one_pass.record && one_pass.failure_kind == "parse" && tree.failure_kind != "parse")
    fault("one-pass reader fails with " + one_pass.failure_kind + " (" + one_pass.message +
              ") but the record layer with " + tree.failure_kind + " (" + tree.message + ")",
          text);

  const auto pieces = attempt<T>(
      [&] {
        vz::RecordReader<T> reader(announce ? text.size() : 0);
        for (std::size_t at = 0; at < text.size(); at += piece)
          reader.write(text.substr(at, piece));
        if (reader.bytes_read() != text.size()) fault("reader lost count of its bytes", text);
        return reader.finish();
      },
      text, "reader fed in pieces");
  if (pieces.record.has_value() != one_pass.record.has_value())
    fault("in pieces of " + std::to_string(piece) + " the reader " +
              (pieces.record ? std::string("accepts") : "refuses (" + pieces.message + ")") +
              " what it " +
              (one_pass.record ? std::string("accepts") : "refuses (" + one_pass.message + ")") +
              " whole",
          text);
  if (pieces.record && !(*pieces.record == *one_pass.record))
    fault("in pieces of " + std::to_string(piece) + " the reader builds a different record", text);
  if (!pieces.record && !same_failure(pieces.message, one_pass.message))
    fault("in pieces of " + std::to_string(piece) + " the reader fails with \"" + pieces.message +
              "\", whole with \"" + one_pass.message + "\"",
          text);

  if (one_pass.record) {
    const std::string written = vz::record_to_json(*one_pass.record);
    // Numbers beyond the double range were read as infinities, which JSON text
    // can only write as null, and the tool's records never take null.
    if (written.find("null") != std::string::npos) return;
    const auto again = attempt<T>([&] { return parse_one_pass<T>(written); }, text, "re-reading");
    if (!again.record)
      fault("written record does not read back: " + again.message + "\n" + written, text);
    if (!(*again.record == *one_pass.record))
      fault("written record reads back different\n" + written, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Pieces of 1 to 64 bytes, or the whole text at once.
  const unsigned piece =
      (control & 0x3F) == 0x3F ? static_cast<unsigned>(text.size() + 1) : (control & 0x3F) + 1;
  const bool announce = control & 0x40;
  if (control & 0x80)
    check<vz::DesignRuns>(text, piece, announce);
  else
    check<vz::DesignsOfRun>(text, piece, announce);
  return 0;
}
