#pragma once
// The error value of native operations: one user-facing text.
#include <string>
#include <utility>

#include "util/result.hpp"

namespace orvanta::core {

struct AppError {
  std::string message;
  static AppError make(std::string text) { return AppError{std::move(text)}; }
  // {"message": text}, compact, non-ASCII as is.
  std::string to_json() const;
  bool operator==(const AppError&) const = default;
};

template <class T>
using AppResult = Result<T, AppError>;

inline Err<AppError> app_err(std::string text) { return Err<AppError>{AppError{std::move(text)}}; }

}  // namespace orvanta::core
