// Typed arguments for the data server's call handlers, derived from the call
// table of the dispatch protocol (DISPATCH_CALL_MAP): each signature letter
// names the C++ type its argument arrives as, so that a handler is a plain
// function of its typed arguments instead of a reader of values by position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "bridge/dispatch_protocol.h"

namespace tarvo::dataserver::typed_call {

// A signature of the call table as a template argument ("ldla").
template <size_t N>
struct Signature {
  char letters[N];
  constexpr Signature(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) letters[i] = s[i];
  }
  static constexpr size_t size() { return N - 1; }
};

// The type one letter stands for, and how it is read from a decoded value
// whose type the caller has already checked against the signature.
template <char Letter>
struct Arg;
template <>
struct Arg<'l'> {
  static int32_t get(const tarvo::bridge::DispatchValue& v) { return v.l; }
};
template <>
struct Arg<'d'> {
  static double get(const tarvo::bridge::DispatchValue& v) { return v.d; }
};
template <>
struct Arg<'f'> {
  static float get(const tarvo::bridge::DispatchValue& v) { return v.f; }
};
template <>
struct Arg<'t'> {
  static std::string_view get(const tarvo::bridge::DispatchValue& v) { return v.text; }
};
// A float array stays a view into the frame: its values are copied once,
// where they are kept.
template <>
struct Arg<'a'> {
  static const tarvo::bridge::DispatchValue& get(const tarvo::bridge::DispatchValue& v) {
    return v;
  }
};

// The result type a result letter stands for.
template <char Letter>
struct Result;
template <>
struct Result<'l'> {
  using type = int32_t;
};
template <>
struct Result<'d'> {
  using type = double;
};

template <Signature S, typename Handler, size_t... I>
auto apply(const tarvo::bridge::DispatchFrame& frame, Handler&& handler,
           std::index_sequence<I...>) {
  return handler(Arg<S.letters[I]>::get(frame.values[I])...);
}

// Calls handler with the frame's values as the signature's types. The frame
// must match the signature (dispatch_matches).
template <Signature S, typename Handler>
auto apply(const tarvo::bridge::DispatchFrame& frame, Handler&& handler) {
  return apply<S>(frame, std::forward<Handler>(handler), std::make_index_sequence<S.size()>{});
}

}  // namespace tarvo::dataserver::typed_call
