// The token's shape: what make_token gives is what is_token takes, and the
// address carries it as printed.

#include "shell/http/token.hpp"

#include <gtest/gtest.h>

namespace zelm::shell::http {
namespace {

TEST(Token, FreshTokensHaveTheOneShapeAndTheAddressCarriesThem) {
  const auto a = make_token();
  const auto b = make_token();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(is_token(*a));
  EXPECT_EQ(control_panel_url(7420, *a), "http://127.0.0.1:7420/?token=" + *a);
  struct Case {
    std::string text;
    bool token;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},  {std::string(63, 'a'), false},       {std::string(65, 'a'), false},
      {std::string(64, 'A'), false}, {std::string(63, 'a') + "g", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_token(c.text), c.token);
  }
}

}  // namespace
}  // namespace zelm::shell::http
