// Reading records with fixed fields out of a JSON DOM, and the typed
// accessors such readers share. A record is accepted in two forms:
//  - an object: keys in any order, matched exactly against the field keys;
//    other keys are skipped with their values (repeats of them included); a
//    field key given twice fails with "duplicate field `<key>`". To see
//    repeats, parse with DuplicateKeys::KeepAll (or Reject).
//  - an array holding the field values in field order.
// Error texts name what was found and what was expected, e.g.
// "invalid type: string \"x\", expected u64",
// "invalid length 2, expected struct ManifestLevelFile with 5 elements".
// All errors are of the Json kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace nimbrook::util {

class JsonRecord {
 public:
  // Matches `value` against the record called `name` (used in messages as
  // "struct <name>") whose JSON keys are `fields`, in field order. In the
  // array form at least `min_elements` and at most fields.size() elements
  // are accepted. `fields` and `value` must outlive the JsonRecord.
  [[nodiscard]] static Result<JsonRecord> read(const Json& value, std::string_view name,
                                               std::span<const std::string_view> fields,
                                               std::size_t min_elements);

  // The value of field `i`, or nullptr when the record does not hold it.
  const Json* get(std::size_t i) const { return values_[i]; }
  // As get(), but absence fails with "missing field `<key>`".
  [[nodiscard]] Result<const Json*> require(std::size_t i) const;

  // The same by the field's key. REQUIRES: `key` is one of `fields`.
  const Json* get(std::string_view key) const { return values_[index_of(key)]; }
  [[nodiscard]] Result<const Json*> require(std::string_view key) const {
    return require(index_of(key));
  }

 private:
  std::size_t index_of(std::string_view key) const;

  JsonRecord(std::span<const std::string_view> fields, std::vector<const Json*> values)
      : fields_(fields), values_(std::move(values)) {}
  std::span<const std::string_view> fields_;
  std::vector<const Json*> values_;
};

// How a value is named in a type error: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, a sequence, a map.
std::string describe_json(const Json& value);
// "invalid type: <describe_json(found)>, expected <expected>".
NimbrookError json_type_error(const Json& found, std::string_view expected);

// Typed accessors. Integers must be JSON integers in range (a fraction or an
// exponent form is refused even when integral).
[[nodiscard]] Result<std::uint64_t> json_as_u64(const Json& value);
[[nodiscard]] Result<std::uint32_t> json_as_u32(const Json& value);
[[nodiscard]] Result<std::string> json_as_string(const Json& value);
// An array of integers 0 to 255.
[[nodiscard]] Result<std::vector<std::uint8_t>> json_as_bytes(const Json& value);
// The elements of an array; anything else fails naming `expected`.
[[nodiscard]] Result<const Json::array_t*> json_as_array(const Json& value,
                                                         std::string_view expected = "a sequence");

}  // namespace nimbrook::util
