// /ui-store/: the front end's own state, JSON texts under string keys, kept
// exactly as sent and given back byte for byte.
#include <boost/asio/awaitable.hpp>

#include "api/routers.hpp"
#include "api/services.hpp"
#include "core/json_syntax.hpp"
#include "core/utf8.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "http/message.hpp"
#include "storage/factory.hpp"
#include "storage/storage.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// Keys are names chosen by the front end; a longer one is not a name.
constexpr std::size_t kMaxKeyBytes = 256;

// The record only carries the key. Its limits are enforced by check_key, which a handler taking
// this path must call before it passes the key to the store.
struct UIKeyPath {
  std::string key;
  static constexpr std::string_view record_name = "UIKeyPath";
  static auto record_fields() {
    return std::tuple{required_field(&UIKeyPath::key, "key", "The entry's key")};
  }
};

// `data` is JSON text inside a JSON string, so it is escaped once more in the body: {"data":
// "{\"theme\": \"dark\"}"}. It is checked but never rebuilt from parsed values, which is why
// spacing and member order survive.
struct UIDataRequest {
  std::string data;
  static constexpr std::string_view record_name = "UIDataRequest";
  static auto record_fields() {
    return std::tuple{required_field(&UIDataRequest::data, "data", "The JSON text to store")};
  }
};

// Shared by POST, PUT and GET: the first two echo the text of the request, GET returns the one
// read from the store.
struct UIDataResponse {
  std::string key;
  std::string data;
  static constexpr std::string_view record_name = "UIDataResponse";
  static auto record_fields() {
    return std::tuple{required_field(&UIDataResponse::key, "key", "The entry's key"),
                      required_field(&UIDataResponse::data, "data", "The stored JSON text")};
  }
};

struct UIKeysResponse {
  std::vector<std::string> keys;
  static constexpr std::string_view record_name = "UIKeysResponse";
  static auto record_fields() {
    return std::tuple{
        required_field(&UIKeysResponse::keys, "keys", "Every key, in order of first storing")};
  }
};

struct UIStoreStatsResponse {
  std::int64_t total_entries = 0;
  std::int64_t total_size_bytes = 0;
  static constexpr std::string_view record_name = "UIStoreStatsResponse";
  static auto record_fields() {
    return std::tuple{
        required_field(&UIStoreStatsResponse::total_entries, "total_entries", "Number of entries"),
        required_field(&UIStoreStatsResponse::total_size_bytes, "total_size_bytes",
                       "Length of all stored texts, in characters")};
  }
};

// Returns the error instead of throwing it, so that the `throw` stays visible in the handlers.
// They share it to give one wording, whether the key was missing from the start or vanished during
// an update.
NotFound missing(const std::string& key) {
  return NotFound("UI data with key '" + key + "' not found");
}

// Refuses a key that is not a name: too long, or not UTF-8 text (it could
// only be listed as replacement characters, a name nobody can read back).
void check_key(const std::string& key) {
  // Counts bytes, not characters: 256 pass and 257 are refused, so a key of two-byte characters
  // such as "é" can hold 128 of them.
  if (key.size() > kMaxKeyBytes)
    throw InvalidArgument("UI key is too long: " + std::to_string(key.size()) +
                          " bytes; the limit is " + std::to_string(kMaxKeyBytes) + " bytes");
  // The message leaves the key out, because its bytes are not text that could be quoted.
  if (!is_valid_utf8(key.data(), key.size()))
    throw InvalidArgument(
        "UI key is not valid UTF-8 text: percent-encode its characters' UTF-8 bytes");
}

// Refuses a text that is too large or not one JSON value (NaN, Infinity and
// -Infinity are accepted as numbers, as the front end's own writer may emit).
void check_text(const std::string& data) {
  // Size comes before syntax so that an oversized text is never parsed. HTTPError carries its own
  // status, 413, while the syntax fault below is an InvalidArgument that the routes map to 400.
  if (data.size() > kMaxUiTextBytes)
    throw http::HTTPError(413, "UI data is too large: " + std::to_string(data.size()) +
                                   " bytes; the limit is " + std::to_string(kMaxUiTextBytes) +
                                   " bytes");
  if (const auto fault = check_json_syntax(data, {.allow_non_finite = true}))
    throw InvalidArgument("Invalid JSON string: " + fault->describe());
}

// A full store is the state of the service, not a fault of the request:
// 507, and the same request succeeds once entries are deleted.
template <class T>
awaitable<T> within_room(awaitable<T> storing) {
  // Carries the message out of the handler, where `e` ends; the 507 is thrown after it.
  std::string full;
  try {
    // Success leaves the function here with the store's result. Errors other than UIStoreFull pass
    // through unchanged.
    co_return co_await std::move(storing);
  } catch (const UIStoreFull& e) {
    full = e.message();
  }
  throw http::HTTPError(507, full);
}

// Both checks run before the store is asked for anything, so a refused request changes nothing.
// The request is taken by value because its text is moved into the answer.
awaitable<UIDataResponse> store_ui_data(const Services& services, const UIKeyPath& path,
                                        UIDataRequest request) {
  check_key(path.key);
  check_text(request.data);
  auto store = within_room(services.ui_store()->store_ui_data(path.key, request.data));
  co_await std::move(store);
  // The text may be moved only now: until the await above has finished, the store call may still
  // be using it.
  co_return UIDataResponse{path.key, std::move(request.data)};
}

awaitable<UIDataResponse> get_ui_data(const Services& services, const UIKeyPath& path) {
  check_key(path.key);
  auto lookup = services.ui_store()->get_ui_data(path.key);
  std::optional<std::string> data = co_await std::move(lookup);
  // Tests whether there is an entry, not what it holds: a stored text of null or "" is returned
  // like any other.
  if (!data) throw missing(path.key);
  co_return UIDataResponse{path.key, std::move(*data)};
}

awaitable<UIKeysResponse> list_ui_keys(const Services& services) {
  auto list = services.ui_store()->list_ui_keys();
  std::vector<std::string> keys = co_await std::move(list);
  co_return UIKeysResponse{std::move(keys)};
}

// A missing key answers 404 before the text is checked. The store replaces
// only a key that is still there when the change is made, so a PUT never
// re-creates a key that a DELETE removed in the meantime.
awaitable<UIDataResponse> update_ui_data(const Services& services, const UIKeyPath& path,
                                         UIDataRequest request) {
  // One handle serves both the lookup and the replacement, so both speak to the same store.
  const auto store = services.ui_store();
  check_key(path.key);
  auto lookup = store->get_ui_data(path.key);
  if (!co_await std::move(lookup)) throw missing(path.key);
  check_text(request.data);
  auto replace = within_room(store->replace_ui_data(path.key, request.data));
  // False means the key went away after the lookup. For example, the lookup finds "layout", a
  // DELETE removes it while this coroutine is suspended, and the replacement then changes nothing
  // and answers the same 404.
  if (!co_await std::move(replace)) throw missing(path.key);
  co_return UIDataResponse{path.key, std::move(request.data)};
}

awaitable<http::NoContent> delete_ui_data(const Services& services, const UIKeyPath& path) {
  check_key(path.key);
  auto remove = services.ui_store()->delete_ui_data(path.key);
  // The store reports whether the key was there, so deleting the same key twice answers 404 the
  // second time.
  if (!co_await std::move(remove)) throw missing(path.key);
  co_return http::NoContent{};
}

awaitable<UIStoreStatsResponse> get_ui_store_stats(const Services& services) {
  auto read = services.ui_store()->get_storage_stats();
  const StorageStats stats = co_await std::move(read);
  // Statistics are looked up by name and a missing one counts as 0. A name that no longer matches
  // the store's would therefore show as 0, not as an error.
  const auto value = [&](const char* name) {
    const auto it = stats.find(name);
    return it == stats.end() ? std::int64_t{0} : it->second;
  };
  // Filled by position, and both members have the same type, so swapped values would still
  // compile.
  co_return UIStoreStatsResponse{value("total_entries"), value("total_size_bytes")};
}

// Unlike the removal of one key, this has no missing case: clearing an empty store answers in the
// same way.
awaitable<http::NoContent> clear_ui_store(const Services& services) {
  auto clear = services.ui_store()->clear_all();
  co_await std::move(clear);
  co_return http::NoContent{};
}

// The documentation's examples: a front end's preferences.
constexpr std::string_view kExampleText = R"({"theme": "dark", "layout": "grid"})";

// The example text goes in as a string, not as a nested object, to show clients that `data` has to
// be encoded JSON.
boost::json::value body_example() { return boost::json::object{{"data", kExampleText}}; }
boost::json::value response_example() {
  return boost::json::object{{"key", "user-preferences"}, {"data", kExampleText}};
}

}  // namespace

void mount_ui_store_routes(http::App& app, const Services& services) {
  auto group = app.group("/ui-store", {"UI Store"});
  // Shared by POST and PUT, the routes that take a body: InvalidArgument from check_key or
  // check_text becomes 400. The 413 and 507 need no entry, as they are thrown with their status.
  const std::vector<http::OnError> invalid_is_400 = {
      http::on_error(ErrorKind::InvalidArgument, 400)};
  group.add(endpoint(
      services,
      {.method = "POST",
       .path = "/{key}",
       .name = "store_ui_data",
       .summary = "Store UI Data",
       .description = "Stores the JSON text under the key, replacing an earlier one. The key "
                      "must be UTF-8 text; the text must be one JSON value (NaN and Infinity "
                      "allowed), at most 1 MiB (413). A store that would grow past its bound "
                      "(VUROZIVOZE_UI_STORE_MAX_BYTES) answers 507 and stores nothing.",
       .status_code = 201,
       .errors = invalid_is_400,
       .body_example = body_example(),
       .response_example = response_example()},
      &store_ui_data));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{key}",
                      .name = "get_ui_data",
                      .summary = "Get UI Data",
                      .description = "The text stored under the key, exactly as it was sent.",
                      .response_example = response_example()},
                     &get_ui_data));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/",
                      .name = "list_ui_keys",
                      .summary = "List UI Keys",
                      .description = "Every key, in order of first storing."},
                     &list_ui_keys));
  // PUT differs from POST in that it never creates an entry, and it sets no status of its own
  // where POST sets 201.
  group.add(
      endpoint(services,
               {.method = "PUT",
                .path = "/{key}",
                .name = "update_ui_data",
                .summary = "Update UI Data",
                .description = "Replaces the text of an existing key; a missing key answers 404.",
                .errors = invalid_is_400,
                .body_example = body_example(),
                .response_example = response_example()},
               &update_ui_data));
  group.add(endpoint(services,
                     {.method = "DELETE",
                      .path = "/{key}",
                      .name = "delete_ui_data",
                      .summary = "Delete UI Data",
                      .description = "Removes the key and its text."},
                     &delete_ui_data));
  // Two path segments where "/{key}" has one, so an entry stored under the key "stats" keeps its
  // own address.
  group.add(
      endpoint(services,
               {.method = "GET",
                .path = "/stats/info",
                .name = "get_ui_store_stats",
                .summary = "Get UI Store Stats",
                .description = "Number of entries and the length of all texts in characters."},
               &get_ui_store_stats));
  group.add(endpoint(services,
                     {.method = "DELETE",
                      .path = "/",
                      .name = "clear_ui_store",
                      .summary = "Clear UI Store",
                      .description = "Removes every entry."},
                     &clear_ui_store));
}

}  // namespace vz::api
