#pragma once
// Tables of golden strings for the export's text tests: each case's text equals, holds or lacks
// the wanted piece.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace media_test {

enum class Match { Equal, Contains, Lacks };
struct Golden {
  std::string name;
  std::string got;
  std::string want;
  Match match = Match::Equal;
};

inline void expect_golden(const std::vector<Golden>& cases) {
  for (const auto& c : cases) {
    switch (c.match) {
      case Match::Equal:
        EXPECT_EQ(c.got, c.want) << c.name;
        break;
      case Match::Contains:
        EXPECT_NE(c.got.find(c.want), std::string::npos)
            << c.name << "\n  want within: " << c.want << "\n  got: " << c.got;
        break;
      case Match::Lacks:
        EXPECT_EQ(c.got.find(c.want), std::string::npos) << c.name << "\n  got: " << c.got;
        break;
    }
  }
}

}  // namespace media_test
