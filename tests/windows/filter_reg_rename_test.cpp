// Key renames on Windows: the registry source's watch of the Run keys, driven by real keys renamed
// with RegRenameKey, through the registry monitor into a real store. Under wine the ETW session
// cannot start, so the source runs the watch alone; on Windows both run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter/kit.h"
#include "json/json_text.h"
#include "monitors/registry/URegistry.h"
#include "store/UDatabase.h"
#include "support/test_support.h"
#include "windows/windows_test_support.h"

namespace {

namespace win = oskel::win;
using oskel::json::Quote;

constexpr wchar_t kRunPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// As the monitor stores it (the source names it \REGISTRY\MACHINE\...).
const std::string kRunName = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kTestKeys[] = {L"OskelRenameOld", L"OskelRenameNew", L"OskelRenameOther",
                                        L"OskelRenameTwin", L"OskelRenameTwin2"};

// A subkey of Run holding one value.
bool MakeSubkey(HKEY run, const wchar_t* name, const wchar_t* data) {
  win::TRegKey key;
  if (::RegCreateKeyExW(run, name, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD bytes = static_cast<DWORD>((wcslen(data) + 1) * sizeof(wchar_t));
  return ::RegSetValueExW(key.get(), L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                          bytes) == ERROR_SUCCESS;
}

void RemoveTestKeys(HKEY run) {
  for (const wchar_t* name : kTestKeys) ::RegDeleteKeyExW(run, name, KEY_WOW64_64KEY, 0);
}

class RegRenameWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing under HKLM needs administrator rights on Windows; wine gives them.
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunPath, 0, nullptr, 0,
                          KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, run_.put(),
                          nullptr) != ERROR_SUCCESS) {
      GTEST_SKIP() << "the HKLM Run key cannot be written here (administrator rights)";
    }
    RemoveTestKeys(run_.get());
    oskel::Status st;
    conn_ = TStoreConnection::Open(dir_.File("data.db"), TConfigDefaults::Windows, &st);
    ASSERT_NE(conn_, nullptr) << st.message();
    store_ = std::make_unique<TDatabase>(*conn_, clock_);
    SetKitBackend(TKitBackend::Platform);
    TakeKitStartFailures();
  }
  void TearDown() override {
    monitor_.reset();
    store_.reset();
    conn_.reset();
    if (run_) RemoveTestKeys(run_.get());
  }

  void StartMonitor() {
    TRegistryFacts facts;
    facts.clock = clock_;
    monitor_ = std::make_unique<TRegistry>(*store_, facts);
    monitor_->startfilter();
  }

  // The Logs rows' names and data, in order.
  std::vector<std::pair<std::string, std::string>> Rows() {
    store_->Flush();  // what the monitor saved is committed
    std::vector<std::pair<std::string, std::string>> rows;
    std::lock_guard<std::mutex> g(conn_->lock());
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_->handle(), "SELECT name, data FROM Logs ORDER BY rowid", -1,
                           &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(conn_->handle());
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  // Waits (at most 10 s) until there are `n` rows.
  std::vector<std::pair<std::string, std::string>> WaitForRows(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::pair<std::string, std::string>> rows = Rows();
    while (rows.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rows = Rows();
    }
    return rows;
  }

  static void ExpectRename(const std::pair<std::string, std::string>& row, const std::string& from,
                           const std::string& to) {
    EXPECT_EQ(row.first, "Edit Registry");
    const std::string& data = row.second;
    EXPECT_NE(data.find("\"key\":" + Quote(kRunName + "\\" + from)), std::string::npos) << data;
    EXPECT_NE(data.find("\"value\":" + Quote(to)), std::string::npos) << data;
    // Nobody is known to have renamed it: no image, process 0.
    EXPECT_NE(data.find("\"image_path\":\"\""), std::string::npos) << data;
    EXPECT_NE(data.find("\"pid\":\"0\""), std::string::npos) << data;
  }

  win::TRegKey run_;
  oskel::test::TempDir dir_;
  std::shared_ptr<oskel::TClock> clock_ = oskel::SystemClock();
  std::unique_ptr<TStoreConnection> conn_;
  std::unique_ptr<TDatabase> store_;
  std::unique_ptr<TRegistry> monitor_;
};

TEST_F(RegRenameWatchTest, ARealKeyRenameGivesAnEditRegistryRowAndADeletePlusCreateNone) {
  ASSERT_TRUE(MakeSubkey(run_.get(), L"OskelRenameOld", L"C:\\Users\\Public\\a.exe"));
  ASSERT_TRUE(MakeSubkey(run_.get(), L"OskelRenameTwin", L"C:\\Users\\Public\\t.exe"));
  StartMonitor();
  ASSERT_TRUE(monitor_->Component().Active());
  const std::vector<std::string> failures = TakeKitStartFailures();
  if (oskel::test::RunningUnderWine()) {
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("registry source: ", 0), 0u) << failures[0];
    EXPECT_NE(failures[0].find("wine has no real-time ETW sessions; only key renames under the "
                               "Run keys are watched"),
              std::string::npos)
        << failures[0];
  }

  ASSERT_EQ(::RegRenameKey(run_.get(), L"OskelRenameOld", L"OskelRenameNew"), ERROR_SUCCESS);
  std::vector<std::pair<std::string, std::string>> rows = WaitForRows(1);
  ASSERT_EQ(rows.size(), 1u) << "no row for the rename";
  ExpectRename(rows[0], "OskelRenameOld", "OskelRenameNew");

  // A deletion and a creation of other content are not a rename; the rename after them is.
  ASSERT_EQ(::RegDeleteKeyExW(run_.get(), L"OskelRenameNew", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  ASSERT_TRUE(MakeSubkey(run_.get(), L"OskelRenameOther", L"C:\\Users\\Public\\b.exe"));
  // Spaced out: under wine, in a fresh prefix, a rename within milliseconds of a deletion and a
  // creation under the same key is missed by the watch (an open fault, see the folder's README).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::RegRenameKey(run_.get(), L"OskelRenameTwin", L"OskelRenameTwin2"), ERROR_SUCCESS);
  rows = WaitForRows(2);
  ASSERT_EQ(rows.size(), 2u);
  ExpectRename(rows[1], "OskelRenameTwin", "OskelRenameTwin2");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Rows().size(), 2u) << "the deletion and creation gave a row";

  // Stopped: the watch's thread is gone, and a rename now gives nothing.
  const int threads = oskel::test::OwnThreadCount();
  monitor_.reset();
  EXPECT_LT(oskel::test::OwnThreadCount(), threads);
  ASSERT_EQ(::RegRenameKey(run_.get(), L"OskelRenameOther", L"OskelRenameOld"), ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Rows().size(), 2u);
}

}  // namespace
