#pragma once
// The error value of native operations: one user-facing text, and a kind for the errors
// callers tell apart. The page only ever receives the text.
#include <string>
#include <utility>

#include "util/result.hpp"

namespace orvanta::core {

struct AppError {
  // The errors a caller branches on; every other error is Other.
  enum class Kind {
    Other,
    DownloadPaused,     // a model download stopped by its pause request
    DownloadCancelled,  // a model download stopped by its cancel request
  };
  std::string message;
  Kind kind = Kind::Other;
  static AppError make(std::string text) { return AppError{std::move(text)}; }
  static AppError of(Kind kind, std::string text) { return AppError{std::move(text), kind}; }
  // {"message": text}, compact, non-ASCII as is.
  std::string to_json() const;
  bool operator==(const AppError&) const = default;
};

template <class T>
using AppResult = Result<T, AppError>;

inline Err<AppError> app_err(std::string text) { return Err<AppError>{AppError{std::move(text)}}; }

}  // namespace orvanta::core
