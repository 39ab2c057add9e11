/*
 * Keeps the integers in a map in memory and mirrors them as JSON text through callbacks. The
 * constructor loads and decodes the text once; after that, reads are answered from the map alone,
 * while each change updates the map first and then hands the whole set to the save callback.
 */
#include "engine/web/web_store.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <limits>

namespace salvo::web {

namespace json = boost::json;

WebKeyValueStore::WebKeyValueStore(std::function<std::string()> load, std::function<void(const std::string&)> save,
                                   std::function<void(const std::string&)> log)
    : save_(std::move(save)) {
  std::string text = load ? load() : std::string();
  // Nothing stored yet is a normal start, not an error: empty text is no valid JSON, so decoding
  // it would log a complaint.
  if (text.empty()) return;
  if (Status read = Decode(text, &values_); !read.ok()) {
    values_.clear();
    if (log) log("the stored preferences cannot be read (" + read.message + "); starting with none");
  }
}

std::string WebKeyValueStore::Encode(const std::map<std::string, int>& values) {
  json::object o;
  for (auto& [k, v] : values) o[k] = v;
  return json::serialize(o);
}

Status WebKeyValueStore::Decode(const std::string& text, std::map<std::string, int>* values) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    return Status::Error(status_code::kInvalidValue, "not JSON: " + ec.message());
  }
  if (!v.is_object()) {
    return Status::Error(status_code::kInvalidValue, "not a JSON object");
  }
  // Collected apart from the caller's map, so that a bad value halfway through leaves that map
  // untouched.
  std::map<std::string, int> out;
  for (auto& kv : v.get_object()) {
    const auto& x = kv.value();
    // The type is tested before the number is read. 2147483648 fits int64 but is one above the int
    // maximum, so it is refused; 1.5 is refused as a double.
    if (!x.is_int64() || x.get_int64() < std::numeric_limits<int>::min() ||
        x.get_int64() > std::numeric_limits<int>::max()) {
      return Status::Error(status_code::kInvalidValue, "the value of \"" + std::string(kv.key()) + "\" is no 32-bit integer");
    }
    out[std::string(kv.key())] = static_cast<int>(x.get_int64());
  }
  *values = std::move(out);
  return Status::Ok();
}

void WebKeyValueStore::SetInt(std::string_view key, int value) {
  values_[std::string(key)] = value;
  Save();
}

std::optional<int> WebKeyValueStore::GetInt(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void WebKeyValueStore::DeleteAll() {
  values_.clear();
  Save();
}

void WebKeyValueStore::Save() {
  if (save_) save_(Encode(values_));
}

}  // namespace salvo::web
