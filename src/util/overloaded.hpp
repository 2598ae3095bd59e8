// Overloaded: one visitor made of several lambdas, for std::visit. A visitor with one lambda per
// alternative and no catch-all stops compiling when an alternative is added, until it is handled.
#pragma once

#include <type_traits>
#include <variant>

namespace larkspur::util {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// True when `T` is one of the alternatives of the variant `V`.
template <class T, class V>
inline constexpr bool kIsAlternative = false;
template <class T, class... A>
inline constexpr bool kIsAlternative<T, std::variant<A...>> = (std::is_same_v<T, A> || ...);

}  // namespace larkspur::util
