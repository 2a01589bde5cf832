// Sets an environment variable for the life of a test scope and puts back what was there
// before; ScopedThreads does so for KESTRUNE_THREADS, and ThreadSettingsFor picks the settings
// worth a row of a test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/parallel.h"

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

// The KESTRUNE_THREADS settings (none, for every core, first; then 1, 2, ... up to the cores)
// that split transforms and passes of `lengths` points differently on this machine: one for
// each combination of threadsFor over the lengths, so that no row runs what another runs.
inline std::vector<std::optional<std::string>> ThreadSettingsFor(
    std::initializer_list<int64_t> lengths) {
  int64_t cores = 1;
  {
    const ScopedThreads unset(std::nullopt);
    cores = workerThreads();
  }
  std::vector<std::optional<std::string>> candidates = {std::nullopt};
  for (int64_t t = 1; t <= cores; ++t) candidates.push_back(std::to_string(t));
  std::vector<std::optional<std::string>> settings;
  std::set<std::vector<int64_t>> seen;
  for (const std::optional<std::string>& candidate : candidates) {
    const ScopedThreads scoped(candidate);
    std::vector<int64_t> split;
    for (const int64_t n : lengths) split.push_back(threadsFor(n));
    if (seen.insert(split).second) settings.push_back(candidate);
  }
  return settings;
}

}  // namespace kestrune::test
