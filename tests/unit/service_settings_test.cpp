/*
 * Tests the service settings. LoadSettingsFile reads key = value lines into a TServiceSettings
 * that starts from DefaultSettings, and ApplySetting parses one key and value the way a flag does.
 * ValidateSettings then checks the finished struct against the per-key bounds that SettingBounds
 * exposes. A refusal comes back as an oskel::Status whose message names the file and line, the key
 * and the reason. The file tests rewrite one path in a TempDir for each case.
 */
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
  // A missing file is an error, not a silent fall-back to the defaults. A collector set directly
  // to an ftp URL is caught only by ValidateSettings.
  EXPECT_FALSE(LoadSettingsFile(dir.File("missing.conf"), &t).ok());
  t.collector = "ftp://x";
  EXPECT_FALSE(ValidateSettings(t).ok());
}

// keep_sent takes plain seconds or a whole number followed by s, m, h or d; for example "15m"
// gives 15 * 60 = 900. An empty value, a unit with no digits, a sign, a fraction or the unit w is
// refused, and the field keeps its one-week default.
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

// A config file gets the same bounds as the flags: a value out of range names the key, the file
// and the line, and the field keeps what it had.
TEST(Settings, ConfigValuesOutsideTheirBoundsAreRefused) {
  oskel::test::TempDir dir;
  const std::string path = dir.File("oskel.conf");
  struct Case {
    const char* line;
    const char* key;
    bool ok;
  } cases[] = {
      {"log_keep = 2000000000", "log_keep", false},
      {"log_keep = 100", "log_keep", true},
      {"log_keep = -1", "log_keep", false},
      {"tick_ms = 99999999999999", "tick_ms", false},
      {"tick_ms = 999999999999999999999999", "tick_ms", false},  // beyond the field's type
      {"tick_ms = 9", "tick_ms", false},
      {"tick_ms = 86400000", "tick_ms", true},
      {"enrich_threads = 65", "enrich_threads", false},
      {"connect_timeout_ms = 0", "connect_timeout_ms", false},
      {"log_max_bytes = 18446744073709551615", "log_max_bytes", false},
      {"max_db_mb = 0", "max_db_mb", true},
      {"keep_sent = 3651d", "keep_sent", false},
      {"keep_sent = 3650d", "keep_sent", true},
  };
  for (const Case& c : cases) {
    oskel::test::WriteFile(path, std::string("# bounds\n") + c.line + "\n");
    TServiceSettings s = DefaultSettings();
    const oskel::Status st = LoadSettingsFile(path, &s);
    EXPECT_EQ(st.ok(), c.ok) << c.line << ": " << st.message();
    if (c.ok) {
      EXPECT_TRUE(ValidateSettings(s).ok()) << c.line;
      continue;
    }
    EXPECT_NE(st.message().find(path + ":2:"), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(c.key), std::string::npos) << st.message();
    EXPECT_NE(st.message().find("out of range"), std::string::npos) << st.message();
    EXPECT_TRUE(ValidateSettings(s).ok()) << c.line << ": the refused value was kept";
  }
}

// Values set by a caller (the flags, a test) meet the same table.
TEST(Settings, ValidateChecksEveryBound) {
  // Each case breaks one field directly, without going through ApplySetting, so only
  // ValidateSettings can catch it, and its message must name that field.
  struct Case {
    const char* key;
    void (*set)(TServiceSettings*);
  } cases[] = {
      {"tick_ms", [](TServiceSettings* s) { s->tick_ms = 86400001; }},
      {"log_keep", [](TServiceSettings* s) { s->log_keep = 2000000000; }},
      {"upload_budget_ms", [](TServiceSettings* s) { s->upload_budget_ms = -1; }},
      {"enrich_rows", [](TServiceSettings* s) { s->enrich_rows = 0; }},
  };
  for (const Case& c : cases) {
    TServiceSettings s = DefaultSettings();
    c.set(&s);
    const oskel::Status st = ValidateSettings(s);
    ASSERT_FALSE(st.ok()) << c.key;
    EXPECT_NE(st.message().find(c.key), std::string::npos) << st.message();
  }
  const RSettingBounds* tick = SettingBounds("tick_ms");
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->min, 10);
  // A key with no numeric bounds, such as collector, has no row in the table.
  EXPECT_EQ(SettingBounds("collector"), nullptr);
}

TEST(Settings, HashMaxMbIsAWholeNumberOfMiBFromOneTo65536) {
  EXPECT_EQ(DefaultSettings().hash_max_mb, 256);
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"1", true},   {"256", true},    {"65536", true}, {"0", false},
               {"-5", false}, {"65537", false}, {"1.5", false},  {"big", false}};
  // ApplySetting runs first and ValidateSettings only if it passes, so a case holds whichever of
  // the two refuses the value.
  for (const Case& c : cases) {
    TServiceSettings s = DefaultSettings();
    oskel::Status st = ApplySetting("hash_max_mb", c.text, &s);
    if (st.ok()) st = ValidateSettings(s);
    EXPECT_EQ(st.ok(), c.valid) << c.text << ": " << st.message();
    if (!c.valid) EXPECT_NE(st.message().find("hash_max_mb"), std::string::npos) << st.message();
  }
}

// A giant config file or line costs neither memory nor a giant message: refused before it is
// parsed, with a short error; a value quoted in an error is cut. Before, a 100 MiB line cost
// 1.55 GB of memory and a 200 MB error message.
TEST(Settings, GiantFilesAndLinesAreRefusedWithShortErrors) {
  // The file limit is 1 MiB and the line limit is 4096 bytes. "# " plus 4094 characters is exactly
  // 4096 bytes and must still load. Every refusal must stay under 300 characters, so a 4000-byte
  // key or value quoted in a message has to be cut.
  oskel::test::TempDir dir;
  const std::string path = dir.File("oskel.conf");
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"a 2 MiB file", "# " + std::string(2 << 20, 'x') + "\n", false, "larger than 1 MiB"},
      {"a 100 KiB line", "collector = http://" + std::string(100 << 10, 'h') + "/x\n", false,
       ":1: the line is longer than 4096 bytes"},
      {"a line of 4096 bytes", "# " + std::string(4094, 'c') + "\ntick_ms = 1000\n", true, ""},
      {"a 4000-byte bad number", "tick_ms = " + std::string(4000, '9') + "x\n", false,
       "is not a number"},
      {"a 4000-byte unknown key", std::string(4000, 'k') + " = 1\n", false, "unknown setting"},
  };
  for (const Case& c : cases) {
    oskel::test::WriteFile(path, c.text);
    TServiceSettings s = DefaultSettings();
    const oskel::Status st = LoadSettingsFile(path, &s);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << st.message().substr(0, 200);
    if (c.ok) continue;
    EXPECT_NE(st.message().find(c.error_part), std::string::npos) << c.name << ": " << st.message();
    EXPECT_LT(st.message().size(), 300u) << c.name;
  }
}

// A value is trimmed the same way from a file's line and from a flag (ApplySetting): a leading
// blank is never part of a URL or a path. Before, " http://..." passed from a file and was refused
// as a flag.
TEST(Settings, FileAndFlagValuesAreTrimmedAlike) {
  // The file and the flags carry the same blanks and tabs around the URL and the path, and both
  // routes must give the same fields.
  oskel::test::TempDir dir;
  const std::string path = dir.File("oskel.conf");
  oskel::test::WriteFile(path, "collector =  http://h:3000/x\t\ndb = \t/tmp/a.db \n");
  TServiceSettings from_file = DefaultSettings();
  ASSERT_TRUE(LoadSettingsFile(path, &from_file).ok());
  TServiceSettings from_flags = DefaultSettings();
  ASSERT_TRUE(ApplySetting("collector", " http://h:3000/x\t", &from_flags).ok());
  ASSERT_TRUE(ApplySetting("db", "\t/tmp/a.db ", &from_flags).ok());
  for (const TServiceSettings* s : {&from_file, &from_flags}) {
    EXPECT_EQ(s->collector, "http://h:3000/x");
    EXPECT_EQ(s->db, "/tmp/a.db");
    EXPECT_TRUE(ValidateSettings(*s).ok());
  }
}

// The upload's fleet settings: gzip is a switch that is off unless given, the client certificate
// and its key go together, and (Windows) what WinHTTP cannot do is refused by name.
TEST(Settings, UploadCredentialsAndGzip) {
  // Both switches default to off. Of the words tried, true, on and 1 set a switch and no and false
  // clear it. "TRUE" is refused just like "maybe". c.gzip is the value expected for whichever key
  // the inner loop sets.
  TServiceSettings s = DefaultSettings();
  EXPECT_FALSE(s.upload_gzip) << "a plain collector must receive plain bodies";
  EXPECT_FALSE(s.upload_event_id) << "a plain collector must receive the objects it knows";
  const struct {
    const char* value;
    bool ok, gzip;
  } switches[] = {{"true", true, true}, {"on", true, true},   {"1", true, true},
                  {"no", true, false},  {"false", true, false}, {"maybe", false, false},
                  {"TRUE", false, false}};
  for (const auto& c : switches) {
    for (const std::string key : {"upload_gzip", "upload_event_id"}) {
      SCOPED_TRACE(key + " = " + c.value);
      TServiceSettings t = DefaultSettings();
      const oskel::Status st = ApplySetting(key, c.value, &t);
      EXPECT_EQ(st.ok(), c.ok) << st.message();
      EXPECT_EQ(key == "upload_gzip" ? t.upload_gzip : t.upload_event_id, c.gzip);
      if (!c.ok) EXPECT_NE(st.message().find("is not true or false"), std::string::npos);
    }
  }
  ASSERT_TRUE(ApplySetting("upload_client_cert", " /etc/oskel/client.pem ", &s).ok());
  EXPECT_EQ(s.upload_client_cert, "/etc/oskel/client.pem");
  // A certificate without its key fails as a pair with this exact message, and the path was
  // trimmed on the way in.
  oskel::Status st = ValidateSettings(s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "settings upload_client_cert and upload_client_key go together: give both or neither");
  ASSERT_TRUE(ApplySetting("upload_client_key", "/etc/oskel/client.key", &s).ok());
  ASSERT_TRUE(ApplySetting("upload_ca_file", "/etc/oskel/ca.pem", &s).ok());
  ASSERT_TRUE(ApplySetting("upload_token_file", "/etc/oskel/token", &s).ok());
  // Once the key, the CA file and the token file are added, validation passes off Windows. On
  // Windows the certificate is refused, and once the cert, key and CA file are cleared only the
  // token is left, which passes.
  st = ValidateSettings(s);
#ifdef _WIN32
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "setting upload_client_cert is not supported on Windows yet");
  s.upload_client_cert.clear();
  s.upload_client_key.clear();
  s.upload_ca_file.clear();
  EXPECT_TRUE(ValidateSettings(s).ok()) << "a token works on Windows too";
#else
  EXPECT_TRUE(st.ok()) << st.message();
#endif
}

// A client certificate of the Windows machine store, named by its thumbprint as certmgr or
// PowerShell show it; Linux takes certificate files instead and refuses it by name.
TEST(Settings, ClientCertificateThumbprint) {
  // upper is the stored form: 40 upper-case hex digits with no separators. Spaces and colons are
  // dropped and lower-case digits are raised, so all three good inputs store upper. A wrong count
  // or a non-hex character is refused and leaves the field empty.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  const struct {
    const char* value;
    bool ok;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef01234567", true},
      {"01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67", true},
      {"01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67", true},
      {"0123456789abcdef0123456789abcdef0123456", false},    // 39 digits
      {"0123456789abcdef0123456789abcdef012345678", false},  // 41
      {"0123456789abcdef0123456789abcdef0123456g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TServiceSettings s = DefaultSettings();
    const oskel::Status st = ApplySetting("upload_client_cert_thumbprint", c.value, &s);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    EXPECT_EQ(s.upload_client_cert_thumbprint, c.ok ? upper : "");
    if (!c.ok) EXPECT_NE(st.message().find("40 hex digits"), std::string::npos) << st.message();
  }
  TServiceSettings s = DefaultSettings();
  ASSERT_TRUE(ApplySetting("upload_client_cert_thumbprint", upper, &s).ok());
  const oskel::Status st = ValidateSettings(s);
#ifdef _WIN32
  EXPECT_TRUE(st.ok()) << st.message();
#else
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("upload_client_cert_thumbprint is for Windows"), std::string::npos);
#endif
}

// Only a db or log that a config file or flag named is marked so: a path left at its default may
// move to the fallback folder, a named one never does.
TEST(Settings, DbAndLogNamedByAFileOrAFlagAreMarkedSo) {
  // db_named and log_named are set only by a line that actually assigns that key, so a commented
  // "# db" line marks nothing.
  oskel::test::TempDir dir;
  struct Case {
    const char* file;
    bool db_named, log_named;
  } cases[] = {
      {"collector = http://127.0.0.1:9/x\ntick_ms = 200\n", false, false},
      {"db = /srv/oskel/data.db\n", true, false},
      {"log = /srv/oskel/log.txt\n# db = /elsewhere\n", false, true},
  };
  for (const Case& c : cases) {
    oskel::test::WriteFile(dir.File("oskel.conf"), c.file);
    TServiceSettings s = DefaultSettings();
    EXPECT_FALSE(s.db_named || s.log_named) << "the defaults are named by no one";
    ASSERT_TRUE(LoadSettingsFile(dir.File("oskel.conf"), &s).ok()) << c.file;
    EXPECT_EQ(s.db_named, c.db_named) << c.file;
    EXPECT_EQ(s.log_named, c.log_named) << c.file;
  }
  TServiceSettings flag = DefaultSettings();
  // ApplySetting trims the key as well as the value, so " log " sets log.
  ASSERT_TRUE(ApplySetting(" log ", " /tmp/log.txt ", &flag).ok());
  EXPECT_TRUE(flag.log_named);
  EXPECT_FALSE(flag.db_named);
}
