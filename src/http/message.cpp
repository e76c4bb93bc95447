/*
 * Supplies the behaviour behind the plain request and response values: header and query lookup,
 * ready-made responses, status phrases, percent-decoding and JSON error bodies. The response
 * builders start from a default Response and change only what differs, so a status or content type
 * left alone keeps its default. Redirects build on the empty response, and errors write their JSON
 * first and then pass through the JSON builder. Lookups return views into the Request, which must
 * outlive them unchanged.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cctype>

namespace vz::http {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  // ASCII folding, inline: header names are ASCII tokens, and every request
  // looks headers up.
  const auto fold = [](char c) {
    // Unsigned, so that bytes from 0x80 up sort after ASCII whether or not plain char is signed.
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
  };
  // "Host" and "hOST" fold to the same bytes, so neither is less than the other and the map treats
  // them as one key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return fold(x) < fold(y); });
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  // The comparator is transparent, so the lookup needs no temporary std::string. A header present
  // with an empty value yields an empty view, not nullopt.
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Names match exactly, case included. For a=1 followed by a=2, asking for "a" gives "2".
std::optional<std::string_view> Request::query_value(std::string_view name) const {
  // The last occurrence wins, as most frameworks do for scalar parameters.
  std::optional<std::string_view> found;
  for (const auto& [k, v] : query)
    if (k == name) found = v;
  return found;
}

Response Response::json(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  // Without a body there is no type to announce, so the JSON default is cleared; redirect()
  // inherits this.
  r.content_type.clear();
  return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r = empty(status);
  r.headers["Location"] = std::move(location);
  return r;
}

Response Response::error(int status, std::string_view detail) {
  std::string body;
  JsonWriter w(body);
  w.begin_object();
  w.key("detail");
  w.string(detail);
  w.end_object();
  // The writer fills body, so it is moved out only once the object has been closed.
  return json(std::move(body), status);
}

Response Response::streaming(std::shared_ptr<ResponseStream> stream, std::string content_type,
                             std::optional<std::uint64_t> content_length) {
  Response r;
  r.content_type = std::move(content_type);
  r.stream = std::move(stream);
  r.content_length = content_length;
  return r;
}

// Each phrase is a string literal, so the view stays valid indefinitely. A code without a case,
// such as 302, gives "Unknown".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// The input must not be a view of `out`, which is cleared first. On failure `out` keeps what was
// decoded before the bad escape.
bool percent_decode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%41" passes with 2 < 3, while "%4" fails with 2 >= 2.
      if (i + 2 >= in.size()) return false;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded bytes are not scanned again, so "%252F"
      // becomes "%2F" and "%2B" stays a plus even when plus_is_space is set.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// With no errors the result is still an object, its "detail" an empty array.
std::string validation_error_body(const FieldErrors& errors) {
  std::string body;
  JsonWriter w(body);
  w.begin_object();
  w.key("detail");
  w.begin_array();
  for (const auto& e : errors) {
    w.begin_object();
    w.key("type");
    w.string(e.type);
    w.key("loc");
    w.begin_array();
    // A step is either a name or an index, and keeps its JSON type: "items" then 0 is written as
    // ["items", 0].
    for (const auto& step : e.loc) {
      if (const auto* name = std::get_if<std::string>(&step))
        w.string(*name);
      else
        w.integer(std::get<std::int64_t>(step));
    }
    w.end_array();
    w.key("msg");
    w.string(e.msg);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return body;
}

}  // namespace vz::http
