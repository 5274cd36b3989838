// A DOM is destroyed whole however short memory is: the library's teardown
// allocates a list of subtrees, and a failure there, inside a destructor,
// would end the process. Each tree below is destroyed with its n-th
// allocation failing, once and from then on, for every n the teardown
// makes: the process must live (and, in the sanitizer builds, leak
// nothing).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "torture/alloc_fault.h"
#include "util/json_reader.h"

namespace nimbrook::torture {
namespace {

using util::Json;

// Trees whose teardown takes the library's list through several growths.
std::vector<std::pair<std::string, Json>> trees() {
  std::vector<std::pair<std::string, Json>> out;
  out.emplace_back("nested", Json::parse(R"({"a":[1,2,{"b":[[],[3,[4,{"c":"a text longer than)"
                                         R"( any kept inline"}]]],"d":{}}],"e":{"f":{"g":null}},)"
                                         R"("h":"i"})"));
  Json deep = Json::array();
  for (int level = 0; level < 400; ++level) deep = Json::array({std::move(deep), level});
  out.emplace_back("deep", std::move(deep));
  Json wide = Json::array();
  for (int i = 0; i < 2000; ++i) wide.push_back(Json::object({{"k", {i, std::to_string(i)}}}));
  out.emplace_back("wide", std::move(wide));
  return out;
}

// Destroys `tree` with allocations failing as `plan` says; how many were
// counted.
std::uint64_t destroy_failing(Json tree, AllocFaultPlan plan) {
  arm_alloc_faults(plan);
  {
    AllocCounted counted;
    Json dropped = std::move(tree);
  }
  disarm_alloc_faults();
  return counted_allocations();
}

TEST(JsonDomTeardown, ADomIsDestroyedWholeWhenItsTeardownRunsShortOfMemory) {
  AllocExempt exempt;
  for (auto& [name, tree] : trees()) {
    const std::uint64_t teardown_allocations = destroy_failing(tree, AllocFaultPlan{});
    ASSERT_GT(teardown_allocations, 0u) << name << ": the teardown allocates nothing to fail";
    for (std::uint64_t n = 1; n <= teardown_allocations; ++n) {
      for (bool lasting : {false, true}) {
        destroy_failing(tree, AllocFaultPlan{n, lasting});
        EXPECT_GT(injected_alloc_failures(), 0u) << name << " at " << n;
      }
    }
  }
}

}  // namespace
}  // namespace nimbrook::torture
