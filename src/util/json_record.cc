/*
 * Matches a JSON object or array against a fixed list of field keys and keeps one pointer per
 * field, null when the field is absent. get() and require() then answer by field position or key.
 * The free functions turn DOM values into typed results, and their errors are built by
 * json_type_error from describe_json. The pointers point into `value`, and the record keeps a view
 * of `fields`.
 */
#include "util/json_record.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "util/json_writer.h"
#include "util/number_text.h"

namespace nimbrook::util {

Result<JsonRecord> JsonRecord::read(const Json& value, std::string_view name,
                                    std::span<const std::string_view> fields,
                                    std::size_t min_elements) {
  // Every slot starts null; a field the object lacks, or one past the end of a short array, stays
  // null and is what require() reports as missing.
  std::vector<const Json*> values(fields.size(), nullptr);
  if (value.is_object()) {
    // A key that matches no field runs through the whole inner loop and is skipped, so repeats of
    // unknown keys are never checked.
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i]) continue;
        // Only a second occurrence of a field key fails; the first one found is already stored.
        if (values[i] != nullptr) {
          return fail(NimbrookError::json("duplicate field `" + key + "`"));
        }
        values[i] = &member;
        break;
      }
    }
    return JsonRecord(fields, std::move(values));
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    // With 5 fields and min_elements 3, arrays of 3 to 5 elements pass; 2 elements gives "invalid
    // length 2, expected struct X with 5 elements".
    if (elements.size() < min_elements || elements.size() > fields.size()) {
      return fail(NimbrookError::json("invalid length " + std::to_string(elements.size()) +
                                      ", expected struct " + std::string(name) + " with " +
                                      std::to_string(fields.size()) + " elements"));
    }
    // Element i fills field i, so order alone names the fields.
    for (std::size_t i = 0; i < elements.size(); ++i) values[i] = &elements[i];
    return JsonRecord(fields, std::move(values));
  }
  // Any other type, e.g. a string, fails with "invalid type: string ..., expected struct <name>".
  return fail(json_type_error(value, "struct " + std::string(name)));
}

std::size_t JsonRecord::index_of(std::string_view key) const {
  const auto at = std::ranges::find(fields_, key);
  assert(at != fields_.end() && "a record is asked only for its own fields");
  return static_cast<std::size_t>(at - fields_.begin());
}

Result<const Json*> JsonRecord::require(std::size_t i) const {
  // `i` must be below the number of fields; it is used without a check.
  if (values_[i] == nullptr) {
    return fail(NimbrookError::json("missing field `" + std::string(fields_[i]) + "`"));
  }
  return values_[i];
}

std::string describe_json(const Json& value) {
  std::string out;
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value is described the same as null.
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      out = "integer `";
      append_u64(out, value.get<std::uint64_t>());
      return out + "`";
    case Json::value_t::number_integer:
      out = "integer `";
      append_i64(out, value.get<std::int64_t>());
      return out + "`";
    case Json::value_t::number_float:
      out = "floating point `";
      append_json_float(out, value.get<double>());
      return out + "`";
    case Json::value_t::string:
      out = "string ";
      append_json_string(out, value.get_ref<const std::string&>());
      return out;
    case Json::value_t::binary: return "byte array";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
  }
  return "a value";
}

NimbrookError json_type_error(const Json& found, std::string_view expected) {
  return NimbrookError::json("invalid type: " + describe_json(found) + ", expected " +
                             std::string(expected));
}

namespace {

// An integer JSON value checked against [0, max]; `type` names the target.
Result<std::uint64_t> unsigned_in_range(const Json& value, std::uint64_t max,
                                        std::string_view type) {
  // An unsigned value above `max`, or any signed integer, falls through to "invalid value"; for
  // example -1 gives "invalid value: integer `-1`, expected u64". A float or a non-number gives
  // "invalid type" instead.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
  } else if (!value.is_number_integer()) {
    return fail(json_type_error(value, type));
  }
  return fail(NimbrookError::json("invalid value: " + describe_json(value) + ", expected " +
                                  std::string(type)));
}

}  // namespace

Result<std::uint64_t> json_as_u64(const Json& value) {
  return unsigned_in_range(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t> json_as_u32(const Json& value) {
  // The range check against the u32 maximum runs before the cast, so the cast cannot truncate.
  return static_cast<std::uint32_t>(
      NB_TRY(unsigned_in_range(value, std::numeric_limits<std::uint32_t>::max(), "u32")));
}

Result<std::string> json_as_string(const Json& value) {
  if (!value.is_string()) return fail(json_type_error(value, "a string"));
  return value.get<std::string>();
}

Result<std::vector<std::uint8_t>> json_as_bytes(const Json& value) {
  const Json::array_t* elements = NB_TRY(json_as_array(value));
  std::vector<std::uint8_t> out;
  out.reserve(elements->size());
  for (const Json& element : *elements) {
    // The first element outside 0 to 255 fails the whole call; for example 256 gives "invalid
    // value: integer `256`, expected u8".
    out.push_back(static_cast<std::uint8_t>(NB_TRY(unsigned_in_range(element, 255, "u8"))));
  }
  return out;
}

Result<const Json::array_t*> json_as_array(const Json& value, std::string_view expected) {
  if (!value.is_array()) return fail(json_type_error(value, expected));
  // The pointer refers to storage inside `value` and is valid only as long as `value` is.
  return &value.get_ref<const Json::array_t&>();
}

}  // namespace nimbrook::util
