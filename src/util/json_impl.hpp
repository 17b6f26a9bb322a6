#pragma once
// Reader<T> specialisations for the plain types. Included at the end of util/json.hpp; do not
// include directly. The conversions of the scalar kinds live in json.cpp; the containers are thin
// templates over their element readers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::json {

template <>
struct Reader<bool> {
  static Result<bool> read(const Value& v);
};
template <>
struct Reader<int32_t> {
  static Result<int32_t> read(const Value& v);
};
template <>
struct Reader<uint32_t> {
  static Result<uint32_t> read(const Value& v);
};
template <>
struct Reader<int64_t> {
  static Result<int64_t> read(const Value& v);
};
template <>
struct Reader<uint64_t> {
  static Result<uint64_t> read(const Value& v);
};
template <>
struct Reader<uint16_t> {
  static Result<uint16_t> read(const Value& v);
};
template <>
struct Reader<uint8_t> {
  static Result<uint8_t> read(const Value& v);
};
template <>
struct Reader<double> {
  static Result<double> read(const Value& v);
};
template <>
struct Reader<std::string> {
  static Result<std::string> read(const Value& v);
};
template <>
struct Reader<json> {
  static Result<json> read(const Value& v);
};
template <>
struct Reader<ordered_json> {
  static Result<ordered_json> read(const Value& v);
};
template <>
struct Reader<Value> {
  static Result<Value> read(const Value& v) { return v; }
};

// Null reads as nullopt; any other value by T's reader.
template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Reader<T>::read(v);
    if (!r.ok()) return make_err(std::move(r).error());
    return std::optional<T>(std::move(r).value());
  }
};

// An array; the first element that fails ends reading with its error.
template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return err_text(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
      auto r = Reader<T>::read(item);
      if (!r.ok()) return make_err(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

// An object; members in document order, a repeated key keeps its last value.
template <class T>
struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& v) {
    if (!v.is_object()) return err_text(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, value] : v.members()) {
      auto r = Reader<T>::read(value);
      if (!r.ok()) return make_err(std::move(r).error());
      out.insert_or_assign(key, std::move(r).value());
    }
    return out;
  }
};

}  // namespace orvanta::json
