// An environment variable set or removed for one scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Sets or removes a variable and puts its old value back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets this scope's variable to value, or removes it when value is nullptr.
  void set(const char* value) const { set(name_, value); }

  // Sets a variable to value, or removes it when value is nullptr.
  static void set(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};
