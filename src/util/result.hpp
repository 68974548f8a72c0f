// Fallible results: failures are values carrying the system's own "CODE: message" text.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

template <class T>
using Result = std::expected<T, std::string>;

// The error side of a Result, for `return fail("CODE: ...");`.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// Result<void> success value.
inline Result<void> ok() { return {}; }

// Passing a failure up unchanged, in a function that returns a Result:
//   auto value = TRY(expression);   // the success value (moved out when the Result is a temporary)
//   TRY(expression);                // for a Result<void>
// The failure's text is returned as it is; where a caller adds a prefix or a code, it says so with
// its own `if`, so every TRY reads as "nothing added here". Never inside a braced initialiser
// (`S{TRY(a()), TRY(b())}`): GCC 12 does not destroy the members already built when one fails.
#define TRY(...)                                                                        \
  ({                                                                                    \
    auto&& try_result_ = (__VA_ARGS__);                                                 \
    if (!try_result_) return ::fail(std::move(try_result_).error());                    \
    ::result_detail::value_of(std::forward<decltype(try_result_)>(try_result_));        \
  })

// The same in a coroutine, as statements (the compiler cannot take a co_return inside an
// expression): the declaration receives the value.
//   CO_TRY(auto value, co_await expression);
//   CO_TRY_VOID(expression);
// CO_TRY expands to several statements: give it a block of its own under an `if`.
#define CO_TRY(declaration, ...) CO_TRY_AS_(RESULT_JOIN(co_try_result_, __COUNTER__), declaration, __VA_ARGS__)
#define CO_TRY_AS_(name, declaration, ...)                                                 \
  auto name = (__VA_ARGS__);                                                               \
  if (!name) co_return ::fail(std::move(name).error());                                    \
  declaration = ::result_detail::value_of(std::move(name))

#define CO_TRY_VOID(...) CO_TRY_VOID_AS_(RESULT_JOIN(co_try_result_, __COUNTER__), __VA_ARGS__)
#define CO_TRY_VOID_AS_(name, ...) \
  if (auto name = (__VA_ARGS__); !name) co_return ::fail(std::move(name).error())

#define RESULT_JOIN_(a, b) a##b
#define RESULT_JOIN(a, b) RESULT_JOIN_(a, b)

namespace result_detail {

// The success value by value (a copy when the Result is a named one), so nothing refers into
// the Result once the macro's scope has ended.
template <class R>
auto value_of(R&& result) {
  using Value = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<Value>) {
    return;
  } else if constexpr (std::is_lvalue_reference_v<R>) {
    return Value(*result);
  } else {
    return Value(std::move(*result));
  }
}

}  // namespace result_detail
