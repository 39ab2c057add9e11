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
  if (text.empty()) return;
  std::string error;
  if (!Decode(text, &values_, &error)) {
    values_.clear();
    if (log) log("the stored preferences cannot be read (" + error + "); starting with none");
  }
}

std::string WebKeyValueStore::Encode(const std::map<std::string, int>& values) {
  json::object o;
  for (auto& [k, v] : values) o[k] = v;
  return json::serialize(o);
}

bool WebKeyValueStore::Decode(const std::string& text, std::map<std::string, int>* values, std::string* error) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    *error = "not JSON: " + ec.message();
    return false;
  }
  if (!v.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  std::map<std::string, int> out;
  for (auto& kv : v.get_object()) {
    const auto& x = kv.value();
    if (!x.is_int64() || x.get_int64() < std::numeric_limits<int>::min() ||
        x.get_int64() > std::numeric_limits<int>::max()) {
      *error = "the value of \"" + std::string(kv.key()) + "\" is no 32-bit integer";
      return false;
    }
    out[std::string(kv.key())] = static_cast<int>(x.get_int64());
  }
  *values = std::move(out);
  return true;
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
