/*
 * Encodes fact values and fact-write payloads. A fact value is valid_from and valid_to as
 * big-endian u64, then a varint value length and the value bytes. A payload holds the internal key
 * and the encoded value, each prefixed by a varint length, then a flags byte and the optional
 * varints it announces. encoded_size and write_header let callers size a buffer once and write in
 * place, and fact_write_payload_size matches what append_fact_write_payload appends.
 */
#include "ledger/record.h"

#include <cstring>

#include "ledger/internal_key.h"
#include "util/varint.h"

namespace nimbrook::ledger {

namespace varint = util::varint;

namespace {
// valid_from and valid_to, 8 big-endian bytes each.
constexpr std::size_t kFactValueBoundsBytes = 16;
}  // namespace

std::vector<std::uint8_t> FactValue::encode(std::uint64_t valid_from, std::uint64_t valid_to,
                                            std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> out(encoded_size(value.size()));
  write(out.data(), valid_from, valid_to, value);
  return out;
}

std::size_t FactValue::encoded_size(std::size_t value_size) {
  // For a 5-byte value with a one-byte length varint, this gives 16 + 1 + 5 = 22.
  return kFactValueBoundsBytes + varint::encoded_size(value_size) + value_size;
}

std::size_t FactValue::write_header(std::uint8_t* out, std::uint64_t valid_from,
                                    std::uint64_t valid_to, std::size_t value_size) {
  const std::uint64_t from = to_big_endian(valid_from);
  const std::uint64_t to = to_big_endian(valid_to);
  std::memcpy(out, &from, sizeof from);
  std::memcpy(out + 8, &to, sizeof to);
  // Returns the whole header length, so write can move past it to the value bytes.
  return kFactValueBoundsBytes + varint::put_to(out + kFactValueBoundsBytes, value_size);
}

void FactValue::write(std::uint8_t* out, std::uint64_t valid_from, std::uint64_t valid_to,
                      std::span<const std::uint8_t> value) {
  out += write_header(out, valid_from, valid_to, value.size());
  // The copy is skipped for an empty value, whose data pointer may be null.
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
}

Result<FactValueView> FactValue::decode_view(std::span<const std::uint8_t> stored) {
  // Only the fixed 16 bytes are checked here; a bad length or short body fails in read_bytes.
  if (stored.size() < kFactValueBoundsBytes) {
    return fail(NimbrookError::sstable_format("fact value too short"));
  }
  FactValueView view;
  view.valid_from = get_u64_be(stored.data());
  view.valid_to = get_u64_be(stored.data() + 8);
  std::size_t position = kFactValueBoundsBytes;
  view.value = NB_TRY(varint::read_bytes(stored, position));
  return view;
}

Result<FactValue> FactValue::decode(std::span<const std::uint8_t> stored) {
  FactValueView view = NB_TRY(decode_view(stored));
  // The view borrows from `stored`; decode copies the value into an owned vector.
  return FactValue{view.valid_from, view.valid_to, {view.value.begin(), view.value.end()}};
}

std::size_t fact_write_payload_size(std::size_t internal_key_size, std::size_t value_size,
                                    std::optional<std::uint64_t> opt_a,
                                    std::optional<std::uint64_t> opt_b) {
  // The +1 is the flags byte, which is written even when neither option is set.
  std::size_t n = varint::encoded_size(internal_key_size) + internal_key_size +
                  varint::encoded_size(value_size) + value_size + 1;
  if (opt_a) n += varint::encoded_size(*opt_a);
  if (opt_b) n += varint::encoded_size(*opt_b);
  return n;
}

namespace {

// The flags byte and the options it announces: the payload's tail.
void append_fact_write_options(std::vector<std::uint8_t>& out, std::optional<std::uint64_t> opt_a,
                               std::optional<std::uint64_t> opt_b) {
  std::uint8_t flags = 0;
  if (opt_a) flags |= kFactWriteHasOptA;
  if (opt_b) flags |= kFactWriteHasOptB;
  out.push_back(flags);
  if (opt_a) varint::put(out, *opt_a);
  if (opt_b) varint::put(out, *opt_b);
}

}  // namespace

void append_fact_write_payload(std::vector<std::uint8_t>& out,
                               std::span<const std::uint8_t> internal_key,
                               std::span<const std::uint8_t> value,
                               std::optional<std::uint64_t> opt_a,
                               std::optional<std::uint64_t> opt_b) {
  varint::put_bytes(out, internal_key);
  varint::put_bytes(out, value);
  append_fact_write_options(out, opt_a, opt_b);
}

void append_fact_write_payload(std::vector<std::uint8_t>& out,
                               std::span<const std::uint8_t> user_key, std::uint64_t commit_ts,
                               std::uint64_t valid_from, std::uint64_t valid_to,
                               std::span<const std::uint8_t> value,
                               std::optional<std::uint64_t> opt_a,
                               std::optional<std::uint64_t> opt_b) {
  // Writes the same bytes the first overload would write from an encoded internal key and
  // FactValue. The internal key and value header are written straight into `out`, with no separate
  // vectors.
  const std::size_t key_size = user_key.size() + kInternalKeySuffixBytes;
  varint::put(out, key_size);
  const std::size_t at = out.size();
  out.resize(at + key_size);
  write_internal_key(out.data() + at, user_key, commit_ts);
  // This length prefix is the whole encoded fact value's size (bounds, varint and body), not
  // value.size().
  varint::put(out, FactValue::encoded_size(value.size()));
  // Room for the 16 bound bytes plus the longest varint, the most write_header can produce.
  std::uint8_t header[kFactValueBoundsBytes + varint::kMaxBytes];
  const std::size_t header_size =
      FactValue::write_header(header, valid_from, valid_to, value.size());
  out.insert(out.end(), header, header + header_size);
  out.insert(out.end(), value.begin(), value.end());
  append_fact_write_options(out, opt_a, opt_b);
}

std::vector<std::uint8_t> FactWrite::encode_payload() const {
  std::vector<std::uint8_t> out;
  out.reserve(fact_write_payload_size(internal_key.size(), value.size(), opt_a, opt_b));
  append_fact_write_payload(out, internal_key, value, opt_a, opt_b);
  return out;
}

Result<FactWrite> FactWrite::decode_payload(std::span<const std::uint8_t> payload) {
  FactWrite write;
  std::size_t position = 0;
  write.internal_key = NB_TRY(varint::decode_bytes(payload, position));
  write.value = NB_TRY(varint::decode_bytes(payload, position));
  // A payload that ends right after the value decodes with neither option. Options are read in the
  // same order the writer puts them.
  if (position == payload.size()) return write;
  const std::uint8_t flags = payload[position++];
  if (flags & kFactWriteHasOptA) write.opt_a = NB_TRY(varint::read(payload, position));
  if (flags & kFactWriteHasOptB) write.opt_b = NB_TRY(varint::read(payload, position));
  return write;
}

}  // namespace nimbrook::ledger
