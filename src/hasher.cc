/*
 * Gives FnvMixHasher its scheme name and builds the shared hasher.
 */
#include "hasher.h"

namespace nimbrook {

std::string_view FnvMixHasher::name() const { return "fnv1a64-fold"; }

std::shared_ptr<const Hasher> build_hasher() { return std::make_shared<const FnvMixHasher>(); }

}  // namespace nimbrook
