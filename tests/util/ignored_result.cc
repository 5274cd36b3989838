// Compiled, never run: a fallible call whose result nobody looks at must be
// reported by the compiler, whatever the declaration says.
#include "error.h"

nimbrook::Status write_it();
nimbrook::Result<int> count_it();

void caller() {
  write_it();
  count_it();
}
