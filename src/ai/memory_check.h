// Memory checks made before entering code that ends the process when an
// allocation of its own fails (llama.cpp's ggml asserts on some of its
// mallocs; libgomp exits when it cannot make a thread). Such code cannot be
// told to fail softly, so what it is about to take is tried first, and the
// call refused when that cannot be had.
//
// Every answer holds for the moment it is given: another thread of the
// process may take the memory right after. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrook::ai {

// True when `bytes` more of address space and of commit charge can be had
// now: an anonymous private writable mapping of that size is made and
// dropped at once, its pages never touched, so it counts against an
// address-space limit (RLIMIT_AS) and the kernel's overcommit accounting as
// the library's own allocations will. True for 0.
[[nodiscard]] bool memory_available(std::uint64_t bytes);

// Gives the free memory at the top of the heap back to the system (glibc's
// malloc_trim), where memory_available can see it: what the library freed
// after a question is otherwise kept by the heap for its next allocations,
// out of sight of a check. Nothing where the C library cannot.
void release_free_heap();

// Address space one more thread made with the process's default attributes
// takes, as libgomp makes its workers: the default stack and its guard, or
// the stack OMP_STACKSIZE (else GOMP_STACKSIZE) asks libgomp for when that is
// larger.
std::uint64_t new_thread_bytes();

// The stack size an OMP_STACKSIZE value asks for: a decimal number with an
// optional unit B, K, M or G (either case; K when none), white space
// allowed around both. nullopt for any other text and for a size past
// 64 bits, which libgomp ignores.
std::optional<std::uint64_t> parse_omp_stack_size(std::string_view text);

// Bytes of the heap in use now, over all of malloc's arenas and its mapped
// chunks: what the difference across a call shows it kept. 0 where the C
// library cannot tell.
std::uint64_t heap_bytes_in_use();

}  // namespace nimbrook::ai
