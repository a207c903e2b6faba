// What the Windows file source makes of each ETW record, fed synthetic Kernel-File records, since
// no real-time session runs under wine: decoding by the header's pointer size, the sensor's own
// operations, the hand-off to the component's handlers, the queue's bound and the loss line.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/cbmonitor.h"
#include "filter/cbmonitor_source.h"
#include "filter/windows/etw_file_feed.h"
#include "tools/log.h"
#include "tools/windows.h"

namespace {

namespace win = oskel::win;

// The process id the feed is told is its own: records carrying it are discarded and never counted
// as received.
constexpr uint32_t kSelf = 777;
// Default process id of the synthetic records; the handlers print the originator, so every
// expected line ends "by 1234".
constexpr uint32_t kOther = 1234;
// The device prefix that Devices maps to "Q:", so a payload name under it is reported as a Q:
// path.
const std::wstring kVolume = L"\\Device\\HarddiskVolume9";

// Builds an ETW payload in little-endian order. ps is the pointer width (4 or 8) that Ptr writes
// and that TRecord turns into the header's 32- or 64-bit flag.
struct TBytes {
  explicit TBytes(unsigned pointer_size) : ps(pointer_size) {}
  unsigned ps;
  std::vector<unsigned char> b;
  TBytes& U32(uint32_t v) { return Le(v, 4); }
  TBytes& U64(uint64_t v) { return Le(v, 8); }
  TBytes& Ptr(uint64_t v) { return Le(v, ps); }
  // Each UTF-16 unit takes two bytes, followed by a zero unit as the terminator the decoder looks
  // for.
  TBytes& Wide(const std::wstring& s) {
    for (wchar_t c : s) Le(static_cast<uint16_t>(c), 2);
    return Le(0, 2);
  }
  TBytes& Le(uint64_t v, unsigned n) {
    // Byte i is v shifted right by 8*i, so the low byte comes first; for example U32(0x80) appends
    // 80 00 00 00.
    for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
};

// Create v1 (Irp, FileObject, IssuingThreadId, CreateOptions, CreateAttributes, ShareAccess, name).
TBytes CreateV1(uint64_t object, uint32_t disposition, const std::wstring& name) {
  // The disposition goes into the top byte of CreateOptions; for disposition 2 the word is
  // 0x02000060, and the handler line shows "disposition 2".
  return TBytes(8)
      .Ptr(0x11)
      .Ptr(object)
      .U32(5)
      .U32(disposition << 24 | 0x60)
      .U32(0x80)
      .U32(1)
      .Wide(name);
}
// Write/Read v0 with 32-bit pointers (ByteOffset, Irp, ThreadId, FileObject, FileKey, IOSize,
// IOFlags).
TBytes IoV0x32(uint64_t object, uint64_t offset, uint32_t size) {
  // With 4-byte pointers the payload is 8 + 4*4 + 4 + 4 = 32 bytes, which is what lets the test
  // cut it to a malformed 31.
  return TBytes(4).U64(offset).Ptr(0x11).Ptr(0x22).Ptr(object).Ptr(0x44).U32(size).U32(0);
}
TBytes DeletePathV1(const std::wstring& name) {
  // Four pointer-sized fields, two 32-bit fields, then the name; only the name shows up in the
  // delete line.
  return TBytes(8).Ptr(0x11).Ptr(0x33).Ptr(0x44).Ptr(0x55).U32(5).U32(13).Wide(name);
}

// UserData points into payload's own buffer. A vector move keeps that buffer, so the records moved
// into the test vectors stay valid for as long as the vectors live.
struct TRecord {
  EVENT_RECORD r{};
  TBytes payload;
  TRecord(const GUID& provider, uint16_t id, uint8_t version, TBytes p, uint32_t pid)
      : payload(std::move(p)) {
    r.EventHeader.ProviderId = provider;
    r.EventHeader.EventDescriptor.Id = id;
    r.EventHeader.EventDescriptor.Version = version;
    r.EventHeader.ProcessId = pid;
    r.EventHeader.Flags =
        payload.ps == 4 ? EVENT_HEADER_FLAG_32_BIT_HEADER : EVENT_HEADER_FLAG_64_BIT_HEADER;
    r.UserData = payload.b.data();
    r.UserDataLength = static_cast<USHORT>(payload.b.size());
  }
};
TRecord File(uint16_t id, uint8_t version, TBytes p, uint32_t pid = kOther) {
  return TRecord(win::kKernelFileProvider, id, version, std::move(p), pid);
}

// A component's state with rules, active, whose handlers write one line each.
struct TWatched {
  TcbfCBMonitor monitor;
  TcbfCBMonitor::TState state{&monitor};
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;

  explicit TWatched(std::vector<RFileFilterRule> rules) {
    auto add = [this](std::string line) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(std::move(line));
      changed.notify_all();
    };
    // The originator as the state handing out the event answers it (a component answers from
    // its own state, which these tests do not drive).
    monitor.OnNotifyWriteFile = [this, add](TcbfCBMonitor*, const std::string& name,
                                            int64_t position, int32_t bytes, int32_t, int32_t,
                                            int32_t, int32_t&) {
      // A throwing handler tests that only its own event is lost: the delete record after it must
      // still arrive.
      if (name.find("throws") != std::string::npos) throw std::runtime_error("handler failed");
      add("write " + name + " @" + std::to_string(position) + " +" + std::to_string(bytes) +
          " by " + std::to_string(state.Originator()));
    };
    monitor.OnNotifyReadFile = [this, add](TcbfCBMonitor*, const std::string& name,
                                           int64_t position, int32_t, int32_t, int32_t, int32_t,
                                           int32_t&) {
      add("read " + name + " @" + std::to_string(position));
    };
    monitor.OnNotifyCreateFile = [this, add](TcbfCBMonitor*, const std::string& name, int32_t,
                                             int32_t, int32_t, int32_t, int32_t disposition,
                                             int32_t, int32_t&) {
      add("create " + name + " disposition " + std::to_string(disposition) + " by " +
          std::to_string(state.Originator()));
    };
    monitor.OnNotifyDeleteFile = [this, add](TcbfCBMonitor*, const std::string& name, int32_t&) {
      add("delete " + name);
    };
    state.rules = std::move(rules);
    // Rules and the active flag are set last, after all handlers are installed.
    state.active = true;
  }

  // The lines once `last` has arrived (the feed keeps the order of the records).
  std::vector<std::string> Until(const std::string& last) {
    // The wait ends after 10 seconds even if the last line never comes. Whatever arrived is
    // returned anyway, so a failing EXPECT_EQ prints what was delivered.
    std::unique_lock<std::mutex> g(mu);
    changed.wait_for(g, std::chrono::seconds(10),
                     [&] { return !lines.empty() && lines.back() == last; });
    return lines;
  }
};

win::TEtwFileFeed::TDeviceLoader Devices(int* loads, bool with_usb_after_first = false) {
  // loads is captured as a pointer, so the counter must outlive the feed. Each call counts one
  // load of the table.
  return [=] {
    ++*loads;
    TEtwDeviceTable t = {{win::WideToUtf8(kVolume), "Q:"}};
    // Only loads after the first add the later drive, so a path on it maps only after a reload.
    if (with_usb_after_first && *loads > 1) t.emplace_back("\\Device\\HarddiskVolume12", "U:");
    return t;
  };
}

TEST(EtwFileFeed, RecordsBecomeTheComponentsEventsInOrder) {
  TWatched w({{"*.exe", FS_NE_ALL}, {"*.txt", FS_NE_READ}});
  int loads = 0;
  // The last argument is the source of the ETW session's own loss count; 0 here means no session
  // losses.
  win::TEtwFileFeed feed(&w.state, kSelf, Devices(&loads), [] { return uint64_t{0}; });
  feed.Start();

  const GUID other = {0x22FB2CD6, 0x0E7B, 0x422B, {0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16}};
  std::vector<TRecord> records;
  records.push_back(File(12, 1, CreateV1(0xA0, 2, kVolume + L"\\dir\\new.exe")));
  records.push_back(File(16, 0, IoV0x32(0xA0, 0, 512)));
  records.push_back(File(16, 0, IoV0x32(0xA0, 4096, 100)));
  // Besides the expected lines, the Stats below check which records were taken: this one and the
  // next are refused, the rest are counted.
  records.push_back(File(16, 0, IoV0x32(0xA0, 0, 1), kSelf));             // the sensor's own
  records.push_back(TRecord(other, 16, 0, IoV0x32(0xA0, 0, 1), kOther));  // another provider
  TBytes cut = IoV0x32(0xA0, 0, 1);
  cut.b.resize(cut.b.size() - 1);
  // Dropping the last byte leaves 31 of the 32 bytes: the record is counted as received but gives
  // no event.
  records.push_back(File(16, 0, cut));                                          // malformed
  records.push_back(File(12, 1, CreateV1(0xB0, 1, kVolume + L"\\notes.txt")));  // an open
  // The *.txt rule covers reads only, so this write gives no line, but the read after it (id 15)
  // does.
  records.push_back(File(16, 0, IoV0x32(0xB0, 0, 1)));  // no rule for writes of *.txt
  records.push_back(File(15, 0, IoV0x32(0xB0, 0, 1)));
  records.push_back(File(12, 1, CreateV1(0xC0, 5, kVolume + L"\\throws.exe")));
  records.push_back(File(16, 0, IoV0x32(0xC0, 0, 1)));  // its handler throws: lost alone
  records.push_back(File(26, 1, DeletePathV1(kVolume + L"\\dir\\new.exe")));
  for (TRecord& r : records) feed.OnRecord(r.r);

  const std::vector<std::string> want = {
      "create Q:\\dir\\new.exe disposition 2 by 1234", "write Q:\\dir\\new.exe @0 +512 by 1234",
      "write Q:\\dir\\new.exe @4096 +100 by 1234",     "read Q:\\notes.txt @0",
      "create Q:\\throws.exe disposition 5 by 1234",   "delete Q:\\dir\\new.exe",
  };
  EXPECT_EQ(w.Until(want.back()), want);
  feed.Stop();
  const RFileSourceStats s = feed.Stats();
  // 12 records minus the sensor's own and the other provider's; the malformed record still counts.
  EXPECT_EQ(s.Received, 10u) << "the sensor's own write and the other provider are not taken";
  EXPECT_EQ(s.Dropped, 0u);
  EXPECT_EQ(s.Unresolved, 0u);
  // Every path mapped with the first table, so no reload happened.
  EXPECT_EQ(loads, 1);
}

TEST(EtwFileFeed, AFullQueueDropsAndCountsWhatDoesNotFit) {
  TWatched w({{"*.exe", FS_NE_CREATE}});
  int loads = 0;
  win::TEtwFileFeed feed(
      &w.state, kSelf, Devices(&loads), [] { return uint64_t{0}; }, 2);
  std::vector<TRecord> records;
  for (int i = 0; i < 5; ++i) {
    records.push_back(
        File(12, 1, CreateV1(0xA0 + i, 2, kVolume + L"\\f" + std::to_wstring(i) + L".exe")));
  }
  for (TRecord& r : records) feed.OnRecord(r.r);  // no dispatcher yet: the queue fills
  feed.Start();
  const std::vector<std::string> want = {"create Q:\\f0.exe disposition 2 by 1234",
                                         "create Q:\\f1.exe disposition 2 by 1234"};
  EXPECT_EQ(w.Until(want.back()), want);
  feed.Stop();
  EXPECT_EQ(feed.Stats().Received, 5u);
  // Of the five creates, f0 and f1 fit the queue; f2 to f4 are dropped yet all five count as
  // received.
  EXPECT_EQ(feed.Stats().Dropped, 3u);
}

TEST(EtwFileFeed, ADriveMountedLaterMapsAfterTheTableIsLoadedAgain) {
  TWatched w({{"*.*", FS_NE_CREATE}});
  int loads = 0;
  win::TEtwFileFeed feed(&w.state, kSelf, Devices(&loads, true), [] { return uint64_t{0}; });
  feed.Start();
  TRecord usb = File(12, 1, CreateV1(0xA0, 2, L"\\Device\\HarddiskVolume12\\run.bat"));
  feed.OnRecord(usb.r);
  EXPECT_EQ(w.Until("create U:\\run.bat disposition 2 by 1234"),
            std::vector<std::string>{"create U:\\run.bat disposition 2 by 1234"});
  // The unmapped device forced exactly one more load, which brought in "U:".
  EXPECT_EQ(loads, 2);
}

TEST(EtwFileFeed, LossesMakeOneLogLine) {
  wchar_t temp[MAX_PATH] = {};
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  // The process id in the name keeps parallel runs from sharing a log file.
  const std::string log = win::WideToUtf8(temp) + "oskel-etw-file-feed-" +
                          std::to_string(::GetCurrentProcessId()) + ".log";
  ::DeleteFileW(win::Utf8ToWide(log).c_str());
  // The current settings are kept so logging can be pointed back once the feed is gone.
  const oskel::TLogSettings before = oskel::LogSettings();
  oskel::TLogSettings settings = before;
  settings.path = log;
  oskel::ConfigureLog(settings);
  {
    TWatched w({{"*.exe", FS_NE_CREATE}});
    int loads = 0;
    win::TEtwFileFeed feed(
        &w.state, kSelf, Devices(&loads), [] { return uint64_t{42}; }, 1);
    TRecord a = File(12, 1, CreateV1(0xA0, 2, kVolume + L"\\a.exe"));
    TRecord b = File(12, 1, CreateV1(0xA1, 2, kVolume + L"\\b.exe"));
    feed.OnRecord(a.r);
    feed.OnRecord(b.r);  // the queue of one is full
    feed.Start();
    w.Until("create Q:\\a.exe disposition 2 by 1234");
    feed.Stop();
    EXPECT_EQ(feed.Stats().Overflows, 42u);
  }
  // Logging is pointed back before the file is read and deleted, so no later message goes to it.
  oskel::ConfigureLog(before);
  std::ifstream in(win::Utf8ToWide(log).c_str());
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  ::DeleteFileW(win::Utf8ToWide(log).c_str());
  EXPECT_NE(text.str().find("file filter: file events lost (so far: 42 lost by the ETW session, "
                            "1 dropped from the full event queue)"),
            std::string::npos)
      << text.str();
  size_t lines = 0;
  for (char c : text.str()) lines += c == '\n';
  // Both kinds of loss make up one line, and nothing else is written during the scope.
  EXPECT_EQ(lines, 1u) << text.str();
}

}  // namespace
