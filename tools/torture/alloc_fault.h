// Allocation failures on demand. The program that links this file has its
// global operator new and delete (every form: plain, array, nothrow,
// aligned, sized) replaced by a pass-through to malloc that can be armed to
// fail chosen allocations: the k-th one counted while armed (a passing
// fault), or every one from the k-th on until disarmed (a lasting fault).
// A failed allocation throws std::bad_alloc; the nothrow forms return
// nullptr. Disarmed, an allocation costs one relaxed atomic load more than
// malloc.
//
// Allocations are counted on every thread except those marked exempt
// (AllocExempt), so that a test driver can keep its own bookkeeping out of
// the count and have the failures land in the code it calls, background
// threads included. Threads start counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook::torture {

struct AllocFaultPlan {
  // The counted allocation that fails first (1 is the first one counted
  // after arming); 0 fails none and only counts.
  std::uint64_t fail_at = 0;
  // Every counted allocation after it fails too, until disarm_alloc_faults.
  bool lasting = false;
};

// Starts counting from zero under `plan`. Not to be called while armed.
void arm_alloc_faults(AllocFaultPlan plan);
// Stops counting and failing; the counters keep their values until the next
// arm_alloc_faults.
void disarm_alloc_faults();
bool alloc_faults_armed();

// Allocations counted since the last arm.
std::uint64_t counted_allocations();
// Frees by counted threads since the last arm: with counted_allocations, how
// many blocks a piece of code left allocated, or gave back.
std::uint64_t counted_frees();
// Allocations failed since the last arm.
std::uint64_t injected_alloc_failures();
// The call stack of the first allocation failed since the last arm, one
// frame a line, innermost first, as "<file> <offset in the file>" (which
// `addr2line -f -C -i -e <file> <offset>` names); empty when none failed.
std::vector<std::string> first_failure_stack();

// While one lives, the allocations of its thread are counted (and may fail)
// when `kCounted`, else not counted and never failed; at its end the thread
// is as it was. AllocExempt keeps a driver's bookkeeping out; AllocCounted is
// the driver's window around one call.
template <bool kCounted>
class AllocCountingScope {
 public:
  AllocCountingScope();
  ~AllocCountingScope();
  AllocCountingScope(const AllocCountingScope&) = delete;
  AllocCountingScope& operator=(const AllocCountingScope&) = delete;

 private:
  bool was_exempt_;
};
using AllocExempt = AllocCountingScope<false>;
using AllocCounted = AllocCountingScope<true>;

}  // namespace nimbrook::torture
