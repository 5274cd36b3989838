/*
 * Builds the text errors use to name a put: value size first, then key size.
 */
#include "engine/put_description.h"

namespace nimbrook::engine {

std::string describe_put(std::size_t key_bytes, std::size_t value_bytes) {
  return "put of a " + std::to_string(value_bytes) + "-byte value under a " +
         std::to_string(key_bytes) + "-byte key";
}

}  // namespace nimbrook::engine
