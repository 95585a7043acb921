// The one JSON decoder for the settings file and every panel record.
//
// Rules (shared by all records):
//  - a member matches a field by name, exactly first, otherwise case-insensitively;
//  - unknown members are ignored, a missing member leaves the field as it is;
//  - a null value leaves the field as it is (a whole document of null leaves the record empty);
//  - a value of the wrong JSON type is an error, and the caller must then use nothing of the
//    partly decoded record;
//  - a text that is not exactly one JSON value is an error.
//
// A record describes its fields with a static `Fields()` returning a tuple of `Field`s.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace fg::json {

template <class Record, class T>
struct Field {
  std::string_view name;
  T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
  return {name, member};
}

// Error text, or nullopt on success.
using Result = std::optional<std::string>;

namespace detail {

// Members are kept in document order, so they are applied in the order they were written (a
// later member that matches the same field wins).
using Json = nlohmann::ordered_json;

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

inline std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class T> struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T> struct IsShared : std::false_type {};
template <class T> struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T> std::string KindName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (IsVector<T>::value) return "array";
  else if constexpr (IsMap<T>::value) return "map";
  else return "object";
}

template <class T> Result DecodeValue(const Json& j, T& out, std::string_view where);

inline Result TypeError(const Json& j, std::string_view where, std::string_view want) {
  return "json: cannot unmarshal " + TypeName(j) + " into field " + std::string(where) +
         " of type " + std::string(want);
}

template <class Record>
Result DecodeRecord(const Json& j, Record& out, std::string_view where) {
  if (!j.is_object()) return TypeError(j, where, KindName<Record>());
  const auto fields = Record::Fields();
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    // Exact name first, then the first field whose name matches case-insensitively.
    bool done = false;
    Result err;
    auto tryField = [&](const auto& f, bool exact) {
      if (done) return;
      if (exact ? f.name == key : EqualFold(f.name, key)) {
        done = true;
        err = DecodeValue(value, out.*(f.member), f.name);
      }
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
    if (err) return err;
  }
  return std::nullopt;
}

template <class T>
Result DecodeValue(const Json& j, T& out, std::string_view where) {
  if (j.is_null()) return std::nullopt;  // null leaves the field as it was
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(j, where, "string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError(j, where, "bool");
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, int32_t>) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      const int64_t v = j.get<int64_t>();
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return "json: cannot unmarshal number " + j.dump() + " into field " + std::string(where) +
               " of type int32";
      out = static_cast<int32_t>(v);
    } else if (j.is_number_unsigned()) {
      const uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return "json: cannot unmarshal number " + j.dump() + " into field " + std::string(where) +
               " of type int32";
      out = static_cast<int32_t>(v);
    } else if (j.is_number_float()) {
      return "json: cannot unmarshal number " + j.dump() + " into field " + std::string(where) +
             " of type int32";
    } else {
      return TypeError(j, where, "int32");
    }
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return TypeError(j, where, KindName<T>());
    T items;
    items.reserve(j.size());
    for (const auto& e : j) {
      typename T::value_type item{};
      if (auto err = DecodeValue(e, item, where)) return err;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return TypeError(j, where, KindName<T>());
    for (const auto& [key, value] : j.items()) {
      using V = typename T::mapped_type;
      if constexpr (IsShared<V>::value) {
        // A null member gives a name without an entry.
        if (value.is_null()) {
          out[key] = nullptr;
          continue;
        }
        auto item = std::make_shared<typename V::element_type>();
        if (auto err = DecodeValue(value, *item, where)) return err;
        out[key] = std::move(item);
      } else {
        V item{};
        if (auto err = DecodeValue(value, item, where)) return err;
        out[key] = std::move(item);
      }
    }
  } else {
    return DecodeRecord(j, out, where);
  }
  return std::nullopt;
}

}  // namespace detail

// Decodes `text` into `out`. On error, `out` may be partly changed: decode into a fresh value
// and keep it only on success.
template <class T>
Result Decode(std::string_view text, T& out) {
  detail::Json j;
  try {
    j = detail::Json::parse(text);
  } catch (const detail::Json::parse_error& e) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "unexpected end of JSON input";
    return "invalid JSON at byte " + std::to_string(e.byte);
  }
  return detail::DecodeValue(j, out, detail::KindName<T>());
}

}  // namespace fg::json
