/*
 * Checks encode on fixed vectors in both forms: Standard pads with '=' and uses '+' and '/', while
 * Url drops the padding and uses '-' and '_'.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace marlune::base64 {
namespace {

TEST(Base64Encode, BothFormsOfTheRfcVectors) {
  struct Case {
    std::string_view bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xfe", 3), "+//+", "-__-"},
      {std::string_view("\0\xff", 2), "AP8=", "AP8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encode(c.bytes, Form::Standard), c.standard);
    EXPECT_EQ(encode(c.bytes, Form::Url), c.url);
  }
}

}  // namespace
}  // namespace marlune::base64
