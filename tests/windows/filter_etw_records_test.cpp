// What the Windows process source makes of each ETW record, fed synthetic Kernel-Process records
// about a real (suspended) child, since no real-time session runs under wine.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/cbprocess.h"
#include "filter/cbprocess_source.h"
#include "filter/windows/etw_process_records.h"
#include "tools/windows.h"
#include "windows/windows_test_support.h"

namespace {

using oskel::test::EqualIgnoringCase;
namespace win = oskel::win;

// Builds an event payload byte by byte. Each writer appends to b and returns the builder so calls
// chain: TBytes().U32(77).U32(78) gives eight bytes.
struct TBytes {
  std::vector<unsigned char> b;
  TBytes& U32(uint32_t v) { return Le(v, 4); }
  TBytes& U64(uint64_t v) { return Le(v, 8); }
  // Writes each character as a 16-bit little-endian unit and ends with a two-byte zero, so L"ab"
  // takes six bytes.
  TBytes& Wide(const std::wstring& s) {
    for (wchar_t c : s) Le(static_cast<uint16_t>(c), 2);
    return Le(0, 2);
  }
  // Appends the string's bytes unchanged, then one zero byte.
  TBytes& Narrow(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  // Writes the low n bytes of v, least significant first: Le(0x0A0B0C0D, 4) appends 0D 0C 0B 0A,
  // and any higher bytes are dropped.
  TBytes& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
};

// A Kernel-Process start payload with the process id as the first field and the parent id as the
// fourth, then the image as a wide string followed by empty fields. Only pid, ppid and image vary
// between calls.
TBytes StartV3(uint32_t pid, uint32_t ppid, const std::wstring& image) {
  TBytes p;
  p.U32(pid).U64(1).U64(0).U32(ppid).U64(2).U32(1).U32(0).U32(1).U32(0);
  p.b.insert(p.b.end(), {1, 1, 0, 0, 0, 0, 0, 16});  // S-1-16-8192, medium integrity
  p.U32(8192);
  return p.Wide(image).U32(0).U32(0).Wide(L"").Wide(L"");
}

// A stop payload whose only varying parts are the process id at the front and the narrow image
// name at the end.
TBytes StopV2(uint32_t pid, const std::string& name) {
  TBytes p;
  p.U32(pid).U64(1).U64(0).U64(0).U32(0).U32(1).U32(10).U64(0).U64(0);
  p.U64(0).U32(0).U32(0).U32(0).U32(0).U32(0);
  return p.Narrow(name);
}

// Wraps a payload in a record. UserData points into payload.b, so the payload must outlive the
// record and stay unchanged. The header's process and thread default to 1234 and 5678, which the
// tests expect back as the creating process and thread.
EVENT_RECORD Record(const GUID& provider, uint16_t id, uint8_t version, TBytes& payload,
                    ULONG creator = 1234, ULONG thread = 5678) {
  EVENT_RECORD r{};
  r.EventHeader.ProviderId = provider;
  r.EventHeader.EventDescriptor.Id = id;
  r.EventHeader.EventDescriptor.Version = version;
  r.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  r.EventHeader.ProcessId = creator;
  r.EventHeader.ThreadId = thread;
  r.UserData = payload.b.data();
  r.UserDataLength = static_cast<USHORT>(payload.b.size());
  return r;
}


// The kernel's form of a DOS path: its drive replaced by the drive's device.
std::wstring DeviceForm(const std::string& dos) {
  const std::wstring wide = win::Utf8ToWide(dos);
  wchar_t device[1024] = {};
  // QueryDosDeviceW is given only the drive, such as "C:", and its device name replaces those two
  // characters, so C:\x.exe becomes the device followed by \x.exe. An empty result means the drive
  // has no device.
  if (::QueryDosDeviceW(wide.substr(0, 2).c_str(), device, 1024) == 0) return L"";
  return device + wide.substr(2);
}

// Each test gets a fresh active state and a records object that appends every posted event to
// posted_, where the tests read them in order.
class EtwProcessRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // No-op handlers for both kinds of event.
    component_.OnProcessCreation = [](TcbfCBProcess*, uint32_t, uint32_t, uint32_t, uint32_t,
                                      const std::string&, const std::string&, bool,
                                      const std::string&, int32_t&) {};
    component_.OnProcessTermination = [](TcbfCBProcess*, uint32_t, const std::string&, int32_t&) {};
    state_ = std::make_shared<TcbfCBProcess::TState>(&component_);
    state_->initialized = state_->active = true;
    state_->filter_own = true;  // the child is ours
    state_->rules.push_back({"*.*", false});
    records_ = std::make_unique<win::TEtwProcessRecords>(
        state_, [this](RProcessEvent ev) { posted_.push_back(std::move(ev)); },
        std::make_unique<win::TDevicePaths>());
  }
  // Marks the shared state inactive before the fixture's members are destroyed.
  void TearDown() override { state_->active = false; }

  TcbfCBProcess component_;
  std::shared_ptr<TcbfCBProcess::TState> state_;
  std::unique_ptr<win::TEtwProcessRecords> records_;
  std::vector<RProcessEvent> posted_;
};

TEST_F(EtwProcessRecords, AStartAndStopOfAChildBecomeItsCreationAndTermination) {
  // The non-ASCII character checks that the command line comes back as the UTF-8 form of the wide
  // text.
  const std::wstring line = L"cmd.exe /c exit 0 oskel-records \u00e9";
  // The suspended child stays alive, so its pid, image and command line can be read while records
  // about it are fed in.
  oskel::test::TSuspendedChild child(line);
  ASSERT_TRUE(child.process);
  const std::string image = win::ReadProcessImagePath(child.pid);
  ASSERT_FALSE(image.empty());
  // The start record carries the kernel's device form of the path, yet the posted event is
  // expected to hold the DOS form, compared without regard to case.
  const std::wstring device_image = DeviceForm(image);
  ASSERT_FALSE(device_image.empty());

  TBytes start = StartV3(child.pid, 4000, device_image);
  records_->OnRecord(Record(win::kKernelProcessProvider, 1, 3, start));
  ASSERT_EQ(posted_.size(), 1u);
  const RProcessEvent& c = posted_[0];
  EXPECT_EQ(c.Kind, TProcessEventKind::Creation);
  EXPECT_EQ(c.ProcessId, child.pid);
  EXPECT_EQ(c.ParentProcessId, 4000u);
  EXPECT_EQ(c.CreatingProcessId, 1234u) << "the creator is the event header's process";
  EXPECT_EQ(c.CreatingThreadId, 5678u);
  EXPECT_TRUE(EqualIgnoringCase(c.ImageFileName, image)) << c.ImageFileName;
  EXPECT_TRUE(c.FileOpenNameAvailable);
  EXPECT_EQ(c.CommandLine, win::WideToUtf8(line));

  TBytes stop = StopV2(child.pid, "cmd.exe");
  records_->OnRecord(Record(win::kKernelProcessProvider, 2, 2, stop));
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(posted_[1].Kind, TProcessEventKind::Termination);
  EXPECT_EQ(posted_[1].ProcessId, child.pid);
  EXPECT_TRUE(EqualIgnoringCase(posted_[1].ImageFileName, image))
      << "the remembered full path, not the event's short name";
  // Both the start and the stop were counted as received.
  EXPECT_EQ(records_->Received(), 2u);
}

TEST_F(EtwProcessRecords, AnUnknownVersionTakesTheImageFromTheProcess) {
  oskel::test::TSuspendedChild child(L"cmd.exe /c exit 0");
  ASSERT_TRUE(child.process);
  TBytes start = StartV3(child.pid, 4000, L"\\Device\\Bogus\\layout\\unknown.exe");
  // Version 9 is not a known layout, so the payload's bogus image is not used. The image comes
  // from the live process and the parent from the header's process.
  records_->OnRecord(Record(win::kKernelProcessProvider, 1, 9, start));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].ProcessId, child.pid);
  EXPECT_TRUE(EqualIgnoringCase(posted_[0].ImageFileName, win::ReadProcessImagePath(child.pid)))
      << posted_[0].ImageFileName;
  EXPECT_EQ(posted_[0].ParentProcessId, 1234u) << "no parent read: the creator stands for it";
}

// Every case must leave posted_ empty. Malformed() accumulates across the loop, so the expected
// counts go 0, 0, 1, 2 as the two short payloads arrive.
TEST_F(EtwProcessRecords, OtherRecordsAreIgnoredOrCounted) {
  struct RCase {
    const char* name;
    GUID provider;
    uint16_t id;
    uint8_t version;
    TBytes payload;
    uint64_t malformed;
  };
  const GUID other = {0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
  std::vector<RCase> cases = {
      {"another provider's event 1", other, 1, 0, StartV3(77, 1, L"C:\\x.exe"), 0},
      {"a thread start", win::kKernelProcessProvider, 3, 0, TBytes().U32(77).U32(78), 0},
      {"a start cut short", win::kKernelProcessProvider, 1, 3, TBytes().U32(77).U32(0), 1},
      {"a stop cut short", win::kKernelProcessProvider, 2, 0, TBytes().U32(77), 2},
  };
  for (RCase& c : cases) {
    records_->OnRecord(Record(c.provider, c.id, c.version, c.payload));
    EXPECT_TRUE(posted_.empty()) << c.name;
    EXPECT_EQ(records_->Malformed(), c.malformed) << c.name;
  }
  // Neither ignored nor malformed records count as received, and none of them raises the loss
  // signal.
  EXPECT_EQ(records_->Received(), 0u);
  EXPECT_FALSE(records_->TakeLossSignal());
}

TEST_F(EtwProcessRecords, ALostEventRecordIsSignalledOnce) {
  TBytes empty;
  records_->OnRecord(Record(win::kRealTimeLostProvider, 0, 0, empty));
  // TakeLossSignal reports the lost-event record once and clears it, so the second call is false.
  EXPECT_TRUE(records_->TakeLossSignal());
  EXPECT_FALSE(records_->TakeLossSignal());
}

// Pid 999999 was never seen starting, so no path is remembered for it and the stop's own short
// name is used.
TEST_F(EtwProcessRecords, AStopOfAnUnknownProcessNamesItByTheEvent) {
  TBytes stop = StopV2(999999, "ghost.exe");
  records_->OnRecord(Record(win::kKernelProcessProvider, 2, 2, stop));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].Kind, TProcessEventKind::Termination);
  EXPECT_EQ(posted_[0].ImageFileName, "ghost.exe");
}

TEST_F(EtwProcessRecords, AHeaderWithoutAProcessLeavesTheParentAsCreator) {
  TBytes start = StartV3(888888, 4000, L"\\Device\\Nowhere\\gone.exe");
  // A header process of 0xFFFFFFFF with thread 0 names no creator, so CreatingProcessId falls back
  // to the payload's parent id, 4000.
  records_->OnRecord(Record(win::kKernelProcessProvider, 1, 3, start, 0xFFFFFFFF, 0));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0].CreatingProcessId, 4000u);
  EXPECT_EQ(posted_[0].CommandLine, "") << "the process is gone";
}

}  // namespace
