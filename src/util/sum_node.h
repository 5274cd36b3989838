// A value that is one of several alternatives, with the accessors every such
// type of the code base shares: the syntax-tree nodes, the plan nodes and
// the result of a SQL statement.
//
// `Forms` declares the alternatives as nested types and their variant as
// `Forms::Node`; a sum type derives from SumNode<Forms>, so that it names
// them as its own (Expr::Column), holds one of them in `node`, converts
// implicitly from each, and offers is<T>(), get_if<T>() and as<T>(). Two
// values are equal when their alternatives are. `Overloaded` visits `node`:
// std::visit(Overloaded{[](const A&) {...}, ...}, x.node).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace nimbrook::util {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// True when T is exactly one of the alternatives of the variant V.
template <class T, class V>
inline constexpr bool kIsAlternative = false;
template <class T, class... Ts>
inline constexpr bool kIsAlternative<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

template <class Forms>
class SumNode : public Forms {
 public:
  using Node = typename Forms::Node;
  Node node;

  template <class T>
    requires kIsAlternative<std::remove_cvref_t<T>, Node>
  SumNode(T&& alternative)  // NOLINT: implicit on purpose
      : node(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(alternative)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(node); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&node); }
  template <class T>
  T* get_if() { return std::get_if<T>(&node); }
  template <class T>
  const T& as() const { return std::get<T>(node); }
  template <class T>
  T& as() { return std::get<T>(node); }

  friend bool operator==(const SumNode& a, const SumNode& b) { return a.node == b.node; }
};

}  // namespace nimbrook::util
