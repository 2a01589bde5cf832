// How a failure travels: as a value holding the one message the entry point logs.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace kestrune {

// The one error type. Its message is the text the entry point logs, byte for byte.
struct Error {
  std::string message;
};

template <class T = void>
using Expected = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected(Error{std::move(message)});
}

// "<context>: <cause>", the form of every error that carries a cause.
inline tl::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  return tl::unexpected(Error{std::move(message)});
}

}  // namespace kestrune
