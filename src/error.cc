/*
 * Builds the display text of errors and maps an errno value to an error. os_error composes the
 * context, the strerror text and the number, and sends ENOMEM to OutOfMemory and everything else
 * to Io. to_string puts each kind's fixed label before the detail.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

namespace nimbrook {

NimbrookError NimbrookError::os_error(int errnum, std::string_view context) {
  std::string text(context);
  // An empty context adds no leading ": ", so the text then starts with the strerror text.
  if (!text.empty()) text += ": ";
  text += std::strerror(errnum);
  text += " (os error " + std::to_string(errnum) + ")";
  if (errnum == ENOMEM) return out_of_memory(std::move(text));
  return io(std::move(text));
}

std::string NimbrookError::to_string() const {
  switch (kind_) {
    case ErrorKind::Io: return "io error: " + detail_;
    case ErrorKind::Utf8: return "utf8 error: " + detail_;
    case ErrorKind::Json: return "json error: " + detail_;
    case ErrorKind::IntConversion: return "int conversion error: " + detail_;
    case ErrorKind::InvalidVarint:
      // Kinds built without a detail, such as invalid_varint(), print the bare label; a detail,
      // when present, follows a colon.
      return detail_.empty() ? "invalid varint" : "invalid varint: " + detail_;
    case ErrorKind::WalCrcMismatch:
      return detail_.empty() ? "wal crc mismatch" : "wal crc mismatch: " + detail_;
    case ErrorKind::WalMagicMismatch:
      return detail_.empty() ? "wal magic mismatch" : "wal magic mismatch: " + detail_;
    case ErrorKind::SstableFormat: return "sstable format error: " + detail_;
    case ErrorKind::ManifestFormat: return "manifest format error: " + detail_;
    case ErrorKind::InvalidConfig: return "config error: " + detail_;
    case ErrorKind::SqlParse: return "sql parse error: " + detail_;
    case ErrorKind::SqlExecution: return "sql execution error: " + detail_;
    // NotFound, ChannelClosed and LlmNotAvailable show fixed text only, so any detail they carry
    // is not displayed.
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::ChannelClosed: return "channel closed";
    case ErrorKind::FeatureNotEnabled: return "feature not enabled: " + detail_;
    case ErrorKind::LlmNotAvailable: return "LLM not available (no model loaded)";
    case ErrorKind::Llm: return "LLM error: " + detail_;
    case ErrorKind::OutOfMemory:
      return detail_.empty() ? "out of memory" : "out of memory: " + detail_;
  }
  // Every enumerator returns inside the switch, so this is reached only for a value outside them,
  // such as one cast from an integer.
  return detail_;
}

}  // namespace nimbrook
