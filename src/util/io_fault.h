// The fault-injection seam of the POSIX file layer (file.h). Before each
// open, write, sync, rename and truncate, the file layer asks the installed
// hook whether the call should fail; a test installs one to fail the k-th
// call of a kind and see how the system copes. With no hook installed (the
// state outside tests) the check is one relaxed atomic load and nothing is
// ever failed.
#pragma once

#include <functional>
#include <string_view>

namespace nimbrook::util {

enum class IoOp { Open, Write, Sync, Rename, Truncate };

// Returns 0 to let the call go ahead, or the errno value it should fail with.
// Called on whatever thread makes the call, possibly several at once: a hook
// must be thread-safe.
using IoFaultHook = std::function<int(IoOp op, std::string_view path)>;

// Installs `hook` for every later call; an empty function removes it.
void set_io_fault_hook(IoFaultHook hook);

// The errno value the installed hook asks for, 0 when there is none.
int injected_io_fault(IoOp op, std::string_view path);

// Whether a sync asks the disk to make the data durable (the default), or
// only passes the hook and succeeds. A run that kills processes or injects
// failures but never cuts power loses nothing by turning them off (what
// survives a kill is what the process handed to the system, synced or not)
// and no longer waits on the disk's sync time.
void set_durable_syncs(bool durable);
bool durable_syncs();

}  // namespace nimbrook::util
