// The configuration text with bytes that C-string lookups cannot carry.
#include <gtest/gtest.h>

#include <string>

#include "framework/reference/reference.h"

namespace {

using plexa::reference::ConfigNode;
using plexa::reference::ParseConfigText;

// Nodes and attributes are looked up by C strings, so a NUL byte would cut
// a name short: "[a\0x]" twice made two nodes, and neither could be found.
// Such a line is refused, naming it.
TEST(ConfigTextTest, RefusesANulByteAnywhereInALine) {
  const std::string texts[] = {
      std::string("[ok]\n[a\0x]\n", 11),
      std::string("[ok]\nkey\0x = 1\n", 15),
      std::string("[ok]\nkey = 1\0x\n", 15),
      std::string("[ok]\n# note\0\n", 13),
  };
  for (const std::string& text : texts) {
    ConfigNode root;
    std::string error;
    EXPECT_FALSE(ParseConfigText(text, root, &error)) << text;
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  }
}

}  // namespace
