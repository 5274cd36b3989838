// How a DOM (util::Json, nlohmann::ordered_json) is destroyed. The library
// takes a tree apart through a heap-allocated list of its subtrees, so that
// a deep tree cannot exhaust the stack; in a destructor, which must not
// throw, a failed allocation of that list would end the process. Here the
// library's way is kept, and when memory runs short the rest of the tree is
// taken apart without allocating: again and again, the last child at the
// end of the path of last children is dropped once it holds nothing. That
// walk costs the depth of the tree per node, so it only serves then.
//
// Included by json_reader.h right after the library, so that every
// translation unit that can destroy a DOM sees this definition first. It
// names the library's internals: a version of the library other than the
// one it was written for fails to compile here, to be checked again.
#pragma once

#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11,
              "json_dom_teardown.h follows the internals of nlohmann-json 3.11");
static_assert(std::is_same_v<nlohmann::ordered_json::allocator_type,
                             std::allocator<nlohmann::ordered_json>>);

namespace nimbrook::util::json_teardown {

using Dom = nlohmann::ordered_json;

inline bool holds_children(const Dom& value) {
  return (value.is_array() || value.is_object()) && !value.empty();
}

inline Dom& value_of(Dom& element) { return element; }
inline Dom& value_of(std::pair<const std::string, Dom>& member) { return member.second; }

// The last child of a value that holds children.
inline Dom& last_child(Dom& value) {
  if (value.is_array()) return value.get_ref<Dom::array_t&>().back();
  return value.get_ref<Dom::object_t&>().back().second;
}

inline void drop_last_child(Dom& value) {
  if (value.is_array()) {
    value.get_ref<Dom::array_t&>().pop_back();
  } else {
    value.get_ref<Dom::object_t&>().pop_back();
  }
}

// Empties the children of an array or object (its array_t or object_t)
// without allocating: every value dropped is a scalar or an empty
// container, whose destruction frees memory and takes none.
template <class Children>
void empty_without_allocating(Children& children) {
  while (!children.empty()) {
    Dom& last = value_of(children.back());
    if (!holds_children(last)) {
      children.pop_back();
      continue;
    }
    // Down the path of last children to a value whose last child holds
    // nothing, and drop that child.
    Dom* parent = &last;
    while (holds_children(last_child(*parent))) parent = &last_child(*parent);
    drop_last_child(*parent);
  }
}

inline void empty_without_allocating(Dom& value) {
  if (value.is_array()) empty_without_allocating(value.get_ref<Dom::array_t&>());
  if (value.is_object()) empty_without_allocating(value.get_ref<Dom::object_t&>());
}

}  // namespace nimbrook::util::json_teardown

template <>
inline void nlohmann::ordered_json::json_value::destroy(nlohmann::detail::value_t t) {
  namespace teardown = nimbrook::util::json_teardown;
  if ((t == value_t::array && array != nullptr) || (t == value_t::object && object != nullptr)) {
    // The library's way: every subtree moved to a list, each taken from it
    // and its children moved to the list in turn, so that each is destroyed
    // without children. What the list holds when memory runs short, and what
    // is still attached, is taken apart without allocating.
    std::vector<basic_json> stack;
    try {
      if (t == value_t::array) {
        stack.reserve(array->size());
        std::move(array->begin(), array->end(), std::back_inserter(stack));
      } else {
        stack.reserve(object->size());
        for (auto&& it : *object) stack.push_back(std::move(it.second));
      }
      while (!stack.empty()) {
        basic_json current_item(std::move(stack.back()));
        stack.pop_back();
        if (current_item.is_array()) {
          std::move(current_item.m_value.array->begin(), current_item.m_value.array->end(),
                    std::back_inserter(stack));
          current_item.m_value.array->clear();
        } else if (current_item.is_object()) {
          for (auto&& it : *current_item.m_value.object) stack.push_back(std::move(it.second));
          current_item.m_value.object->clear();
        }
      }
    } catch (const std::bad_alloc&) {
      for (basic_json& subtree : stack) teardown::empty_without_allocating(subtree);
      if (t == value_t::array) teardown::empty_without_allocating(*array);
      if (t == value_t::object) teardown::empty_without_allocating(*object);
    }
  }
  switch (t) {
    case value_t::object: {
      std::allocator<object_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, object);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, object, 1);
      break;
    }
    case value_t::array: {
      std::allocator<array_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, array);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, array, 1);
      break;
    }
    case value_t::string: {
      std::allocator<string_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, string);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, string, 1);
      break;
    }
    case value_t::binary: {
      std::allocator<binary_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, binary);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, binary, 1);
      break;
    }
    case value_t::null:
    case value_t::boolean:
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
    case value_t::discarded:
    default:
      break;
  }
}
