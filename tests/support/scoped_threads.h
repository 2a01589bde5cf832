// Sets an environment variable for the life of a test scope and puts back what was there
// before; ScopedThreads does so for KESTRUNE_THREADS.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kestrune::test {

class ScopedEnv {
 public:
  // `value` is the variable's text; none unsets it.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// KESTRUNE_THREADS: `count` is the variable's text; none unsets it, so that every core is used.
class ScopedThreads {
 public:
  explicit ScopedThreads(const std::optional<std::string>& count)
      : env_("KESTRUNE_THREADS", count) {}

 private:
  ScopedEnv env_;
};

}  // namespace kestrune::test
