// Sets KESTRUNE_THREADS for the life of a test scope and puts back what was there before.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kestrune::test {

class ScopedThreads {
 public:
  // `count` is the variable's text; none unsets it, so that every core is used.
  explicit ScopedThreads(const std::optional<std::string>& count) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (count) {
      ::setenv(name, count->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A null pointer, or an empty text, unsets it.
  explicit ScopedThreads(const char* count)
      : ScopedThreads(count == nullptr || *count == '\0' ? std::nullopt
                                                         : std::optional<std::string>(count)) {}
  ~ScopedThreads() {
    if (previous_) {
      ::setenv(name, previous_->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

 private:
  static constexpr const char* name = "KESTRUNE_THREADS";
  std::optional<std::string> previous_;
};

}  // namespace kestrune::test
