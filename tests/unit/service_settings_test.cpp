#include <gtest/gtest.h>

#include "service/settings.h"
#include "support/test_support.h"

TEST(Settings, FileLinesAndErrors) {
  oskel::test::TempDir dir;
  const std::string path = dir.File("oskel.conf");
  oskel::test::WriteFile(path,
                         "# comment\n db = /tmp/a.db \ntick_ms=1000\ncollector = http://h:3000/x\n");
  TServiceSettings s = DefaultSettings();
  ASSERT_TRUE(LoadSettingsFile(path, &s).ok());
  EXPECT_EQ(s.db, "/tmp/a.db");
  EXPECT_EQ(s.tick_ms, 1000);
  EXPECT_EQ(s.collector, "http://h:3000/x");
  EXPECT_TRUE(ValidateSettings(s).ok());

  struct Case {
    const char* text;
    const char* error_part;
  } bad[] = {
      {"tick_ms = fast\n", "not a number"},
      {"colour = blue\n", "unknown setting"},
      {"just words\n", "key = value"},
  };
  for (const Case& c : bad) {
    oskel::test::WriteFile(path, c.text);
    TServiceSettings t = DefaultSettings();
    oskel::Status st = LoadSettingsFile(path, &t);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.message().find(c.error_part), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(":1:"), std::string::npos) << st.message();
  }
  TServiceSettings t = DefaultSettings();
  EXPECT_FALSE(LoadSettingsFile(dir.File("missing.conf"), &t).ok());
  t.collector = "ftp://x";
  EXPECT_FALSE(ValidateSettings(t).ok());
}
