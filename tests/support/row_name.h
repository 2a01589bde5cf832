// The name of a table row as GoogleTest shows it: the row's `name` with every run of characters
// other than letters and digits turned into one underscore, none at either end.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kestrune::test {

template <class Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)))
      name += *c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

}  // namespace kestrune::test
