// The one error type of the engine and the Result alias every fallible
// operation returns. An error is a kind plus, for most kinds, a detail text;
// `to_string` gives the display text that reaches Python callers verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrook {

// Declaration order is part of the contract (callers may switch on it).
enum class ErrorKind : std::uint8_t {
  Io,
  Utf8,
  Json,
  IntConversion,
  InvalidVarint,
  WalCrcMismatch,
  WalMagicMismatch,
  SstableFormat,
  ManifestFormat,
  InvalidConfig,
  SqlParse,
  SqlExecution,
  NotFound,
  ChannelClosed,
  FeatureNotEnabled,
  LlmNotAvailable,
  Llm,
  // Memory ran short: the one call that met it failed, nothing else.
  OutOfMemory,
};

class NimbrookError {
 public:
  NimbrookError(ErrorKind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}

  static NimbrookError io(std::string detail) { return {ErrorKind::Io, std::move(detail)}; }
  // A failure the operating system reported as an errno value, with the
  // text "<context>: <strerror> (os error N)": Io, except ENOMEM, which is
  // memory running short: OutOfMemory.
  static NimbrookError os_error(int errnum, std::string_view context);
  static NimbrookError utf8(std::string d) { return {ErrorKind::Utf8, std::move(d)}; }
  static NimbrookError json(std::string d) { return {ErrorKind::Json, std::move(d)}; }
  static NimbrookError int_conversion(std::string d) {
    return {ErrorKind::IntConversion, std::move(d)};
  }
  static NimbrookError invalid_varint() { return {ErrorKind::InvalidVarint}; }
  static NimbrookError sstable_format(std::string d) {
    return {ErrorKind::SstableFormat, std::move(d)};
  }
  static NimbrookError manifest_format(std::string d) {
    return {ErrorKind::ManifestFormat, std::move(d)};
  }
  static NimbrookError invalid_config(std::string d) {
    return {ErrorKind::InvalidConfig, std::move(d)};
  }
  static NimbrookError sql_parse(std::string d) { return {ErrorKind::SqlParse, std::move(d)}; }
  static NimbrookError sql_execution(std::string d) {
    return {ErrorKind::SqlExecution, std::move(d)};
  }
  static NimbrookError not_found() { return {ErrorKind::NotFound}; }
  static NimbrookError channel_closed() { return {ErrorKind::ChannelClosed}; }
  static NimbrookError feature_not_enabled(std::string d) {
    return {ErrorKind::FeatureNotEnabled, std::move(d)};
  }
  static NimbrookError llm_not_available() { return {ErrorKind::LlmNotAvailable}; }
  static NimbrookError llm(std::string d) { return {ErrorKind::Llm, std::move(d)}; }
  // `what` names what could not be done, such as "put of a 62914560-byte value".
  static NimbrookError out_of_memory(std::string what) {
    return {ErrorKind::OutOfMemory, std::move(what)};
  }

  ErrorKind kind() const { return kind_; }
  // The payload text (empty for kinds without one).
  const std::string& detail() const { return detail_; }

  // Whether the write this error answers is stored nevertheless: committed,
  // visible and durable as any acknowledged write, with only a step after
  // it failed (the flush it triggered, or making its result). A caller must
  // not write it again. Not part of the display text.
  bool write_stored() const { return write_stored_; }
  void mark_write_stored() { write_stored_ = true; }
  // The display text: the kind's fixed prefix followed by the payload.
  std::string to_string() const;

  bool operator==(const NimbrookError&) const = default;

 private:
  ErrorKind kind_;
  std::string detail_;
  bool write_stored_ = false;
};

// Every fallible operation returns a Result; the type itself is [[nodiscard]],
// so an ignored failure is a compile warning wherever it happens. Drop one on
// purpose with `ignore_error`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, NimbrookError> {
  using Base = std::expected<T, NimbrookError>;

 public:
  using Base::Base;
  // The monadic members of std::expected answer a plain expected.
  Result(Base base) : Base(std::move(base)) {}

  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};
using Status = Result<void>;

inline std::unexpected<NimbrookError> fail(NimbrookError e) {
  return std::unexpected(std::move(e));
}

// Drops an error on purpose. `why` documents the reason at the call site and
// makes every such place greppable.
template <class T>
inline void ignore_error(const Result<T>& /*result*/, std::string_view /*why*/) {}

// Allocation failures. Memory is the one resource the code does not check
// call by call: operator new throws std::bad_alloc, and a container asked to
// grow past what it can ever hold throws std::length_error. Where work that
// allocates meets a caller (a subsystem's entry, a thread's unit of work),
// these turn such an exception into an OutOfMemory error value.

// A text that std::string holds without allocating (at most 15 characters
// in its inline buffer): what an OutOfMemory error can still say when no
// memory is left to build its message, such as "put" or "flushing".
class ShortText {
 public:
  template <std::size_t N>
  consteval ShortText(const char (&text)[N]) : text_(text) {  // implicit: a literal passes as is
    static_assert(N <= 16, "longer texts may need an allocation");
  }
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

// OutOfMemory naming `what()`, which is only called here. When even its text
// cannot be allocated, the error carries `brief` (no detail when empty).
template <class What>
NimbrookError out_of_memory_error(What&& what, ShortText brief = "") noexcept {
  try {
    return NimbrookError::out_of_memory(what());
  } catch (...) {
  }
  try {
    if (*brief.c_str() != '\0') return NimbrookError::out_of_memory(brief.c_str());
  } catch (...) {
  }
  return NimbrookError(ErrorKind::OutOfMemory);
}

// Runs `body`, which returns a Result, and returns what it returns; an
// allocation failure it throws becomes OutOfMemory naming `what()` (or
// `brief`, see out_of_memory_error). Any other exception passes through.
// `body` must leave nothing half done when an allocation inside it throws,
// as when it fails.
template <class What, class Body>
auto catch_out_of_memory(What&& what, Body&& body, ShortText brief = "") -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(out_of_memory_error(what, brief));
}

}  // namespace nimbrook

// Evaluates `expr` (a Result); on failure returns its error from the enclosing
// function, otherwise yields the value (nothing for Result<void>).
// Never use it inside a braced initializer or beside other constructor
// arguments: returning from there skips the destructors of the members
// already built. Assign its value to a local first.
#define NB_TRY(expr)                                                   \
  ({                                                                   \
    auto nb_try_result_ = (expr);                                      \
    if (!nb_try_result_) [[unlikely]]                                  \
      return std::unexpected(std::move(nb_try_result_).error());       \
    std::move(nb_try_result_).value();                                 \
  })
