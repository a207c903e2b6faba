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

TEST(Settings, KeepSentTakesSecondsOrAUnit) {
  struct Case {
    const char* text;
    long long seconds;  // -1: refused
  } cases[] = {
      {"3600", 3600}, {"90s", 90}, {"15m", 900}, {"12h", 43200}, {"7d", 604800}, {"0", 0},
      {"", -1},       {"d", -1},   {"-1d", -1},  {"7w", -1},     {"1.5h", -1},
  };
  for (const Case& c : cases) {
    TServiceSettings s = DefaultSettings();
    oskel::Status st = ApplySetting("keep_sent", c.text, &s);
    if (c.seconds < 0) {
      EXPECT_FALSE(st.ok()) << c.text;
      EXPECT_EQ(s.keep_sent_s, DefaultSettings().keep_sent_s) << c.text;
    } else {
      ASSERT_TRUE(st.ok()) << c.text << ": " << st.message();
      EXPECT_EQ(s.keep_sent_s, c.seconds) << c.text;
    }
  }
  EXPECT_EQ(DefaultSettings().keep_sent_s, 7 * 24 * 3600);
}

TEST(Settings, HashMaxMbIsAWholeNumberOfMiBFromOneTo65536) {
  EXPECT_EQ(DefaultSettings().hash_max_mb, 256);
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"1", true},   {"256", true},    {"65536", true}, {"0", false},
               {"-5", false}, {"65537", false}, {"1.5", false},  {"big", false}};
  for (const Case& c : cases) {
    TServiceSettings s = DefaultSettings();
    oskel::Status st = ApplySetting("hash_max_mb", c.text, &s);
    if (st.ok()) st = ValidateSettings(s);
    EXPECT_EQ(st.ok(), c.valid) << c.text << ": " << st.message();
    if (!c.valid) EXPECT_NE(st.message().find("hash_max_mb"), std::string::npos) << st.message();
  }
}
