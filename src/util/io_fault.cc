/*
 * Keeps the process-wide fault hook and durable-sync switch that the file layer reads. The hook
 * sits in a shared_ptr slot guarded by a mutex, and an atomic flag lets calls skip the lock when
 * no hook is installed.
 */
#include "util/io_fault.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace nimbrook::util {
namespace {

std::atomic<bool> g_hook_installed{false};
std::atomic<bool> g_durable_syncs{true};

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const IoFaultHook>& hook_slot() {  // guarded by hook_mutex()
  static std::shared_ptr<const IoFaultHook> slot;
  return slot;
}

}  // namespace

void set_io_fault_hook(IoFaultHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = hook ? std::make_shared<const IoFaultHook>(std::move(hook)) : nullptr;
  g_hook_installed.store(hook_slot() != nullptr, std::memory_order_release);
}

int injected_io_fault(IoOp op, std::string_view path) {
  if (!g_hook_installed.load(std::memory_order_relaxed)) [[likely]] return 0;
  std::shared_ptr<const IoFaultHook> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  // The copied shared_ptr keeps the hook alive while it runs outside the lock, even if
  // set_io_fault_hook replaces it meanwhile.
  return hook ? (*hook)(op, path) : 0;
}

void set_durable_syncs(bool durable) { g_durable_syncs.store(durable, std::memory_order_relaxed); }

bool durable_syncs() { return g_durable_syncs.load(std::memory_order_relaxed); }

}  // namespace nimbrook::util
