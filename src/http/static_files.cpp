/*
 * Answers GET and HEAD requests for files below one directory that is mounted under a URL prefix.
 * A request path is first matched against the prefix, then turned into a real path that must lie
 * below the root, and only then opened. From the open file come the size, the validators and the
 * caching headers, which decide between 304, 416, 206 and 200. The helpers ahead of the class
 * methods read and write the header formats involved and hold no state. A mount sets its fields in
 * the constructor, and its const methods only read them.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include "http/file_stream.hpp"
#include "vurozivoze/core/text.hpp"

namespace vz::http {
namespace fs = std::filesystem;

namespace {

// Indexed by tm_wday, where 0 is Sunday; kMonths is indexed by tm_mon, where 0 is January. Fixed
// English names keep the dates independent of the process locale, and parse_http_date also relies
// on the order of the months.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Reads the HTTP date form written above (the only one senders may use);
// any other text gives nothing, and the header is then ignored.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  // Three letters and the terminator; the %3[...] widths below must stay in step with these sizes.
  char day[4] = {}, month[4] = {};
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  const std::string s(text);
  // %n does not count as a conversion, so a full match returns 7. It is reached only after " GMT"
  // has matched; otherwise consumed stays 0 and the length test refuses the text, as it does for
  // trailing characters.
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &mday, month,
                  &year, &hour, &minute, &second, &consumed) != 7 ||
      static_cast<std::size_t>(consumed) != s.size())
    return std::nullopt;
  const auto m = std::find_if(std::begin(kMonths), std::end(kMonths),
                              [&](const char* name) { return std::string_view(name) == month; });
  if (m == std::end(kMonths)) return std::nullopt;
  std::tm tm{};
  tm.tm_mday = mday;
  tm.tm_mon = static_cast<int>(m - std::begin(kMonths));
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. The weekday is
  // parsed but plays no part in the result.
  return ::timegm(&tm);
}

// True for a file name that carries a content hash the way front-end
// bundlers write it: a stem that ends in "-" or "." and eight characters of
// [A-Za-z0-9_-], at least one a digit or a capital ("index-B3xk9aQz.js",
// "app.4ed993c7.css"). The rule asks for that last character so that plain
// words ("app-settings.js") are never taken for a hash.
bool has_content_hash(const fs::path& file) {
  constexpr std::size_t kHashLength = 8;
  const std::string stem = file.stem().string();
  // Room for the hash, its separator and at least one character of name before them.
  if (stem.size() < kHashLength + 2) return false;
  // For "index-B3xk9aQz" (14 characters) the hash starts at 6 and the separator is at 5. For
  // "app-settings" the last eight are "settings", which fit the alphabet but leave marked false.
  const std::string_view hash = std::string_view(stem).substr(stem.size() - kHashLength);
  const char before = stem[stem.size() - kHashLength - 1];
  if (before != '-' && before != '.') return false;
  bool marked = false;
  for (const char c : hash) {
    // The character functions are undefined for negative values, which a plain char above 127 may
    // have.
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '-') return false;
    marked = marked || std::isdigit(u) || std::isupper(u);
  }
  return marked;
}

// Weak comparison of one entity tag with a list of them ("*" matches any).
bool etag_listed(std::string_view list, std::string_view etag) {
  // Dropping the W/ mark on both sides makes W/"a" equal to "a", which is what weak comparison
  // means.
  auto opaque = [](std::string_view tag) {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
  };
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Without a comma the count is npos, so substr takes the whole rest as the last tag.
    const std::string tag = trim(std::string(list.substr(0, comma)));
    if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix". A
// header that is not exactly one such range is ignored (the whole file is
// sent), which HTTP allows; one that lies outside the file is unsatisfiable.
struct ByteRange {
  // Ignore is the default, so each early return of an untouched value in parse_range means "send
  // the whole file".
  enum class Kind { Ignore, Unsatisfiable, Range } kind = Kind::Ignore;
  std::uint64_t first = 0, length = 0;
};

// With a size of 1000, "bytes=200-499" gives first 200 and length 300, "bytes=-300" gives first
// 700 and length 300, and "bytes=900-5000" is cut to first 900 and length 100.
ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange out;
  const std::string text = trim(std::string(header));
  if (text.size() < 6 || to_lower(text.substr(0, 6)) != "bytes=") return out;
  const std::string spec = trim(text.substr(6));
  if (spec.find(',') != std::string::npos) return out;  // several ranges
  const std::size_t dash = spec.find('-');
  if (dash == std::string::npos) return out;
  // Digits only; a number too large for 64 bits reads as the largest one.
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t n = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars leaves n unchanged on overflow, so without this case a huge number would read as
    // 0.
    return r.ec == std::errc::result_out_of_range ? UINT64_MAX : n;
  };
  const std::string_view first_text = std::string_view(spec).substr(0, dash);
  const std::string_view last_text = std::string_view(spec).substr(dash + 1);
  if (first_text.empty()) {
    const auto suffix = number(last_text);
    if (!suffix) return out;
    if (*suffix == 0 || size == 0) {
      out.kind = ByteRange::Kind::Unsatisfiable;
      return out;
    }
    out.kind = ByteRange::Kind::Range;
    // A suffix longer than the file selects all of it, and the subtraction below cannot wrap.
    out.length = std::min(*suffix, size);
    out.first = size - out.length;
    return out;
  }
  const auto first = number(first_text);
  if (!first) return out;
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    const auto given = number(last_text);
    if (!given || *given < *first) return out;
    last = *given;
  }
  // Must come before size - 1 is computed: an empty file always ends here, so that subtraction
  // cannot wrap.
  if (*first >= size) {
    out.kind = ByteRange::Kind::Unsatisfiable;
    return out;
  }
  out.kind = ByteRange::Kind::Range;
  out.first = *first;
  // Both ends are inclusive, hence the + 1. An open range still has last at UINT64_MAX and is cut
  // to the final byte.
  out.length = std::min(last, size - 1) - *first + 1;
  return out;
}

}  // namespace

StaticMount::StaticMount(std::string prefix, fs::path directory, std::string name, bool html)
    : prefix_(std::move(prefix)), name_(std::move(name)), html_(html) {
  while (prefix_.size() > 1 && prefix_.back() == '/') prefix_.pop_back();
  std::error_code ec;
  // resolve() compares fully resolved paths with root_, so the root has its own symbolic links
  // resolved here too. If that fails, for instance because the directory does not exist, the path
  // is only tidied as text.
  root_ = fs::canonical(directory, ec);
  if (ec) root_ = directory.lexically_normal();
}

// The prefix must end at a path boundary: "/static" covers "/static" and "/static/a.js" but not
// "/staticfiles". The size test comes first so that the index stays in range.
bool StaticMount::covers(std::string_view path) const {
  if (path.substr(0, prefix_.size()) != prefix_) return false;
  return path.size() == prefix_.size() || path[prefix_.size()] == '/';
}

std::optional<fs::path> StaticMount::resolve(std::string_view relative) const {
  fs::path candidate = root_;
  std::size_t pos = 0;
  // The <= lets an empty path or one with a trailing slash run through a last, empty segment,
  // which adds nothing.
  while (pos <= relative.size()) {
    const std::size_t slash = relative.find('/', pos);
    const std::string_view segment =
        relative.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (segment == "..") return std::nullopt;
    // A NUL would cut the name short once it is passed to open() as a C string.
    if (segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos)
      return std::nullopt;
    // Segments hold no slash, so none is absolute; appending an absolute path with /= would
    // replace the root instead of extending it.
    if (!segment.empty() && segment != ".") candidate /= std::string(segment);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // Symbolic links may point anywhere: the resolved file must still lie below the root.
  std::error_code ec;
  // Accepts a path whose tail does not exist, so a missing file passes here and gets its 404 in
  // serve().
  const fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Compared component by component, so "/srv/www2" is not taken to lie below "/srv/www" as it
  // would be by a string prefix.
  const auto [root_end, _] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
  if (root_end != root_.end()) return std::nullopt;
  return real;
}

// Call only for a path that covers() accepts: a path shorter than the prefix would make substr
// throw.
Response StaticMount::serve(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = Response::error(405, "Method Not Allowed");
    r.headers["Allow"] = "GET, HEAD";
    return r;
  }
  const std::string_view relative = std::string_view(request.path).substr(prefix_.size());
  const auto file = resolve(relative);
  std::error_code ec;
  if (!file) return Response::error(404, "Not Found");

  fs::path target = *file;
  if (fs::is_directory(target, ec)) {
    if (!html_ || !fs::is_regular_file(target / "index.html", ec))
      return Response::error(404, "Not Found");
    // Relative links in index.html resolve against the URL's last slash, so the directory must be
    // requested with one. The query is carried over: "/docs?x=1" goes to "/docs/?x=1".
    if (request.path.empty() || request.path.back() != '/') {
      std::string location = request.raw_path + "/";
      if (!request.query_string.empty()) location += "?" + request.query_string;
      return Response::redirect(location);
    }
    target /= "index.html";
  }

  // Everything sent, validators included, comes from this one open file.
  struct Descriptor {
    // Closes the file on every early return below; -1 means there is nothing to close.
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } file_fd{::open(target.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file_fd.fd < 0) return Response::error(404, "Not Found");
  struct stat st {};
  if (::fstat(file_fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return Response::error(404, "Not Found");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  char etag_text[80];
  // The inode changes when another file is renamed into place, the size and the nanosecond time
  // when the file is edited. Three 64-bit hex numbers with dashes and quotes need at most 53 bytes
  // with the terminator.
  std::snprintf(etag_text, sizeof etag_text, "\"%llx-%llx-%llx\"",
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  const std::string etag = etag_text;
  const std::string last_modified = http_date(st.st_mtim.tv_sec);
  // A year without asking again is right only if changed content gets a new name, so both the
  // folder and the hash are required. Other files are revalidated on each use, which the 304 below
  // keeps cheap.
  const bool immutable =
      std::string_view(relative).substr(0, 8) == "/assets/" && has_content_hash(target);

  Headers headers;
  headers["ETag"] = etag;
  headers["Last-Modified"] = last_modified;
  headers["Cache-Control"] = immutable ? "public, max-age=31536000, immutable" : "no-cache";
  headers["X-Content-Type-Options"] = "nosniff";
  headers["Accept-Ranges"] = "bytes";

  // Conditional GET: If-None-Match decides when present, else If-Modified-Since.
  bool not_modified = false;
  if (const auto inm = request.header("If-None-Match")) {
    not_modified = etag_listed(*inm, etag);
  } else if (const auto ims = request.header("If-Modified-Since")) {
    const auto since = parse_http_date(*ims);
    // HTTP dates carry whole seconds, so the nanoseconds are left out; an unreadable date sends
    // the file.
    not_modified = since && st.st_mtim.tv_sec <= *since;
  }
  if (not_modified) {
    Response r = Response::empty(304);
    r.headers = std::move(headers);
    r.headers.erase("Accept-Ranges");
    return r;
  }

  const std::string content_type = content_type_for(target);
  ByteRange range;
  if (const auto header = request.header("Range"); header && request.method == "GET") {
    // If-Range: the range holds only for the very version the client has
    // (a strong tag, or the exact date); otherwise the whole file is sent.
    bool same_version = true;
    if (const auto if_range = request.header("If-Range")) {
      const std::string v = trim(std::string(*if_range));
      // A weak tag starts with W, so it falls to the date comparison, fails there and gets the
      // whole file.
      same_version = v.starts_with('"') ? v == etag : v == last_modified;
    }
    if (same_version) range = parse_range(*header, size);
  }
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    Response r = Response::error(416, "Range Not Satisfiable");
    headers["Content-Range"] = "bytes */" + std::to_string(size);
    // Set one by one, so that headers Response::error placed under other names stay.
    for (auto& [name, value] : headers) r.headers[name] = value;
    return r;
  }
  std::uint64_t first = 0, length = size;
  int status = 200;
  if (range.kind == ByteRange::Kind::Range) {
    first = range.first;
    length = range.length;
    status = 206;
    // The last position is inclusive: first 200 and length 300 of 1000 give "bytes 200-499/1000".
    headers["Content-Range"] = "bytes " + std::to_string(first) + "-" +
                               std::to_string(first + length - 1) + "/" + std::to_string(size);
  }
  // Hands the descriptor to the body stream; the -1 left behind keeps the destructor from closing
  // it while the body is still to be read.
  auto body = file_stream(std::exchange(file_fd.fd, -1), first, length);
  Response r = Response::streaming(std::move(body), content_type, length);
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

// Only the last extension counts, so "app.4ed993c7.css" is CSS. Since serve() sends nosniff,
// browsers go by this type and do not guess: a script type missing here would keep such files from
// running.
std::string content_type_for(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff") return "font/woff";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace vz::http
