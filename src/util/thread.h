// Named threads. Linux keeps at most 15 bytes of a thread name, so longer
// names are cut; a naming failure is ignored (a name is a debugging aid).
// Spawning failures come back as Io errors instead of exceptions, and an
// exception escaping the body is caught and logged, never std::terminate.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "error.h"

namespace nimbrook::util {

[[nodiscard]] Result<std::thread> spawn_named(std::string name, std::function<void()> body);

// The name as the kernel will keep it: at most 15 bytes.
std::string kernel_thread_name(const std::string& name);

}  // namespace nimbrook::util
