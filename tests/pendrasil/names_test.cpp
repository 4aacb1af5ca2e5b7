#include "pendrasil/names.h"

#include <gtest/gtest.h>

namespace ravo::pendrasil {
namespace {

TEST(Names, StyleInsensitiveEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"max-connections", "max-connections", true},
      {"MAX-CONNECTIONS", "max-connections", true},
      {"max-conn_ections", "max-connections", true},
      {"max_connections", "max-connections", false},  // hyphens count
      {"Log-Level", "log-level", true},
      {"log_level", "log-level", false},
      {"_help_", "HELP", true},
      {"help", "helpx", false},
      {"", "__", true},
      {"noCommand", "no_command", true},
      {"no-command", "nocommand", false},
  };
  for (const auto& c : cases) EXPECT_EQ(eqIgnoreStyle(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Names, StartsWithIgnoreStyle) {
  EXPECT_TRUE(startsWithIgnoreStyle("log-level", "lo"));
  EXPECT_TRUE(startsWithIgnoreStyle("log-level", "L_O_G"));
  EXPECT_TRUE(startsWithIgnoreStyle("log-level", ""));
  EXPECT_TRUE(startsWithIgnoreStyle("DEBUG", "de"));
  EXPECT_TRUE(startsWithIgnoreStyle("generateRlnKeystore", "gen_erate"));
  EXPECT_FALSE(startsWithIgnoreStyle("log", "logs"));
  EXPECT_FALSE(startsWithIgnoreStyle("log-level", "log_l"));
}

TEST(Names, EnvironmentKey) {
  EXPECT_EQ(constructEnvKey("chat-app", "max-connections"), "CHAT_APP_MAX_CONNECTIONS");
  EXPECT_EQ(constructEnvKey("", "max-connections"), "_MAX_CONNECTIONS");
  EXPECT_EQ(constructEnvKey("app", "tcp-port"), "APP_TCP_PORT");
  EXPECT_EQ(constructEnvKey("my app", "x"), "MY_APP_X");
}

TEST(Names, NormalizeWord) {
  EXPECT_EQ(normalizeWord("Y_e_S"), "yes");
  EXPECT_EQ(normalizeWord("tru e"), "tru e");
  EXPECT_EQ(normalizeWord("No-Command"), "no-command");
}

}  // namespace
}  // namespace ravo::pendrasil
