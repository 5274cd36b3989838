// How errors name a put: "put of a 62914560-byte value under a 4-byte key".
// Shared by the shard threads, the facade and the Python module, below all
// of them.
#pragma once

#include <cstddef>
#include <string>

namespace nimbrook::engine {

std::string describe_put(std::size_t key_bytes, std::size_t value_bytes);

}  // namespace nimbrook::engine
