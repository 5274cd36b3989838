// The one stable sort of SQL execution. SQL comparators are not strict weak
// orderings (NaN equals every number, numbers and numeric texts compare
// through their texts, ORDER BY RANDOM() answers differently each time), and
// std::sort / std::stable_sort are undefined with such a comparator. This
// merge sort never trusts the comparator for bounds: every index stays inside
// its run whatever the comparator answers, the output is always a
// permutation of the input, and it makes O(n log n) comparisons. Elements the
// comparator calls equal (neither before the other) keep their input order.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace nimbrook::sql {

// Returns the stable sorted order of the positions 0..n-1: result[k] is the
// input position that goes to place k. `before(i, j)` answers whether the
// item at position i must come before the item at position j.
template <class Before>
std::vector<std::size_t> stable_sort_order(std::size_t n, Before&& before) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::size_t> buffer(n);
  // Bottom-up merge of runs of width 1, 2, 4, ... between `order` and
  // `buffer`. A right item passes a left item only when the comparator says
  // it comes strictly before, which keeps the sort stable.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t out = lo;
      while (i < mid && j < hi) {
        if (before(order[j], order[i])) {
          buffer[out++] = order[j++];
        } else {
          buffer[out++] = order[i++];
        }
      }
      while (i < mid) buffer[out++] = order[i++];
      while (j < hi) buffer[out++] = order[j++];
    }
    order.swap(buffer);
  }
  return order;
}

// The first `k` places of the stable sorted order of the positions 0..n-1
// under `order(i, j)` (a three-way comparison), found with a heap of at most
// k positions in O(n log k) comparisons; positions that compare equivalent
// keep their input order. REQUIRES: `order` is a weak order (transitive,
// equivalence included). Then the stable sorted order is one sequence
// whatever the algorithm, and this is its first k places, exactly what
// stable_sort_order with `before(i, j) = order(i, j) < 0` begins with.
template <class Order>
std::vector<std::size_t> bounded_stable_order(std::size_t n, std::size_t k, Order&& order) {
  // Strict and total: equivalent positions by input order.
  const auto precedes = [&](std::size_t i, std::size_t j) {
    const std::weak_ordering c = order(i, j);
    return c < 0 || (c == 0 && i < j);
  };
  std::vector<std::size_t> kept;  // a max-heap: its front is the last place kept
  kept.reserve(std::min(n, k));
  for (std::size_t i = 0; i < n && k > 0; ++i) {
    if (kept.size() < k) {
      kept.push_back(i);
      std::ranges::push_heap(kept, precedes);
    } else if (precedes(i, kept.front())) {
      std::ranges::pop_heap(kept, precedes);
      kept.back() = i;
      std::ranges::push_heap(kept, precedes);
    }
  }
  std::ranges::sort_heap(kept, precedes);
  return kept;
}

// Sorts `items` stably by `before(a, b)` (does a come strictly before b).
// The comparator always sees items in their original, unmoved state.
template <class T, class Before>
void stable_sort_items(std::vector<T>& items, Before&& before) {
  const std::vector<std::size_t> order = stable_sort_order(
      items.size(), [&](std::size_t i, std::size_t j) { return before(items[i], items[j]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t k : order) sorted.push_back(std::move(items[k]));
  items = std::move(sorted);
}

}  // namespace nimbrook::sql
