#pragma once
// Points ORVANTA_API_BASE at a base address for the scope and restores it after: transfers to
// platform-chosen addresses reach a loopback server only at the address of an API base that
// names it literally ("http://127.0.0.1:PORT/...").
#include <cstdlib>
#include <optional>
#include <string>

namespace orvanta::testing {

class ApiBaseAt {
 public:
  explicit ApiBaseAt(const std::string& base) {
    if (const char* v = std::getenv("ORVANTA_API_BASE")) old_ = v;
    ::setenv("ORVANTA_API_BASE", base.c_str(), 1);
  }
  ~ApiBaseAt() {
    if (old_)
      ::setenv("ORVANTA_API_BASE", old_->c_str(), 1);
    else
      ::unsetenv("ORVANTA_API_BASE");
  }
  ApiBaseAt(const ApiBaseAt&) = delete;
  ApiBaseAt& operator=(const ApiBaseAt&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace orvanta::testing
