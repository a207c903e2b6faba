// The Kernel-File event tracker: which events become which file operations, the names it keeps
// for reads and writes (and forgets, within a bound), and the kernel-to-drive path table.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/windows/etw_file_tracker.h"

namespace {

using K = TEtwFileEventKind;

// Volume1 and Volume10 share a prefix, so these rows check that a device matches only when the
// path ends or continues with a backslash right after it; "HarddiskVolume100" maps to nothing.
const TEtwDeviceTable kDevices = {
    {"\\Device\\HarddiskVolume1", "C:"},
    {"\\Device\\HarddiskVolume3", "D:"},
    {"\\Device\\HarddiskVolume10", "E:"},
};
// On HarddiskVolume3, so with kDevices it is reported as "D:\tools\setup.exe".
const std::string kSetup = "\\Device\\HarddiskVolume3\\tools\\setup.exe";
constexpr uint32_t kPid = 4312;

// Builds a Kernel-File Create event the way the decoder leaves it: the disposition in the top byte
// of CreateOptions and the option bits below it.
REtwFileEvent Create(uint64_t object, const std::string& name, uint32_t disposition,
                     uint32_t options = 0x60) {
  REtwFileEvent e;
  e.Kind = K::Create;
  e.FileObject = object;
  // For example, disposition 6 with the default options gives 0x06000060; the tracker splits this
  // back into CreateDisposition 6 and Options 0x60, as the first test checks.
  e.CreateOptions = disposition << 24 | options;
  e.CreateAttributes = 0x80;
  e.ShareAccess = 0x1;
  e.FileName = name;
  return e;
}
// Builds a Read or Write event; flags carries the IRP flags that the paging test sets to
// kIrpPagingIo.
REtwFileEvent Io(K kind, uint64_t object, uint64_t offset, uint32_t size = 512, uint64_t key = 0,
                 uint32_t flags = 0) {
  REtwFileEvent e;
  e.Kind = kind;
  e.FileObject = object;
  e.FileKey = key;
  e.ByteOffset = offset;
  e.IOSize = size;
  e.IOFlags = flags;
  return e;
}
// Builds an event that carries only a FileObject, a FileKey and an optional name; an empty name
// makes the tracker find the name elsewhere.
REtwFileEvent Named(K kind, uint64_t object, uint64_t key, const std::string& name = "") {
  REtwFileEvent e;
  e.Kind = kind;
  e.FileObject = object;
  e.FileKey = key;
  e.FileName = name;
  return e;
}

TEST(EtwFileTracker, CreateGivesACreationOnlyWhenTheDispositionMakesOrReplacesTheFile) {
  struct {
    uint32_t disposition;
    const char* name;
    bool creation;
  } cases[] = {
      {kFileSupersede, "FILE_SUPERSEDE", true}, {kFileOpen, "FILE_OPEN", false},
      {kFileCreate, "FILE_CREATE", true},       {kFileOpenIf, "FILE_OPEN_IF", false},
      {kFileOverwrite, "FILE_OVERWRITE", true}, {kFileOverwriteIf, "FILE_OVERWRITE_IF", true},
      {6, "an unknown disposition", false},
  };
  for (const auto& c : cases) {
    // A fresh tracker for each case, so a name kept from one disposition cannot serve the write of
    // the next.
    TEtwFileTracker t(kDevices);
    std::optional<RFileOperation> op = t.OnEvent(Create(0xA0, kSetup, c.disposition), kPid);
    ASSERT_EQ(op.has_value(), c.creation) << c.name;
    if (op) {
      EXPECT_EQ(op->Kind, TFileOperation::Create);
      EXPECT_EQ(op->FileName, "D:\\tools\\setup.exe");
      EXPECT_EQ(op->OriginatorProcessId, kPid);
      // Only SUPERSEDE, CREATE, OVERWRITE and OVERWRITE_IF reach here; OPEN, OPEN_IF and the
      // unknown 6 give no operation.
      EXPECT_EQ(op->CreateDisposition, static_cast<int32_t>(c.disposition));
      // The disposition byte is stripped, so only the low option bits come back.
      EXPECT_EQ(op->Options, 0x60);
      EXPECT_EQ(op->Attributes, 0x80);
      EXPECT_EQ(op->ShareMode, 0x1);
    }
    // Creation or not, the FileObject's name serves the writes that follow.
    EXPECT_TRUE(t.OnEvent(Io(K::Write, 0xA0, 0), kPid).has_value()) << c.name;
  }
}

TEST(EtwFileTracker, OpenWriteWriteCloseReportsEachWriteAtItsOffset) {
  TEtwFileTracker t(kDevices);
  // A plain open reports nothing, but the tracker keeps the FileObject's name for the I/O that
  // follows.
  EXPECT_FALSE(t.OnEvent(Create(0xA0, kSetup, kFileOpen), kPid).has_value());

  std::optional<RFileOperation> first = t.OnEvent(Io(K::Write, 0xA0, 0, 4096), kPid);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Kind, TFileOperation::Write);
  EXPECT_EQ(first->FileName, "D:\\tools\\setup.exe");
  EXPECT_EQ(first->Position, 0);
  EXPECT_EQ(first->Bytes, 4096);
  EXPECT_EQ(first->OriginatorProcessId, kPid);

  // Another process may write through a handle it inherited: the originator is the event's.
  std::optional<RFileOperation> second = t.OnEvent(Io(K::Write, 0xA0, 4096, 100), 77);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Position, 4096);
  EXPECT_EQ(second->Bytes, 100);
  EXPECT_EQ(second->OriginatorProcessId, 77u);

  std::optional<RFileOperation> read = t.OnEvent(Io(K::Read, 0xA0, 0, 10), kPid);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Kind, TFileOperation::Read);

  EXPECT_FALSE(t.OnEvent(Named(K::Cleanup, 0xA0, 0), kPid).has_value());
  // Cleanup leaves the entry in place; only Close removes it.
  EXPECT_EQ(t.FileObjects(), 1u) << "I/O may follow the cleanup of the last handle";
  EXPECT_FALSE(t.OnEvent(Named(K::Close, 0xA0, 0), kPid).has_value());
  EXPECT_EQ(t.FileObjects(), 0u);
  EXPECT_FALSE(t.OnEvent(Io(K::Write, 0xA0, 0), kPid).has_value()) << "the FileObject is gone";
  // A write whose FileObject and FileKey are both unknown is counted as unresolved, not silently
  // dropped.
  EXPECT_EQ(t.Unresolved(), 1u);
}

TEST(EtwFileTracker, AFileObjectReusedByANewOpenTakesTheNewName) {
  TEtwFileTracker t(kDevices);
  t.OnEvent(Create(0xA0, kSetup, kFileOpen), kPid);
  t.OnEvent(Create(0xA0, "\\Device\\HarddiskVolume3\\other.dll", kFileOpen), kPid);
  std::optional<RFileOperation> op = t.OnEvent(Io(K::Write, 0xA0, 0), kPid);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->FileName, "D:\\other.dll");
  EXPECT_EQ(t.FileObjects(), 1u);
}

TEST(EtwFileTracker, UnknownFileObjectFallsBackToTheFileKeyName) {
  TEtwFileTracker t(kDevices);
  // Neither FileObject 0xB0 nor FileKey 0xC0 is known yet, so the write is unresolved.
  EXPECT_FALSE(t.OnEvent(Io(K::Write, 0xB0, 0, 1, 0xC0), kPid).has_value());
  EXPECT_EQ(t.Unresolved(), 1u);

  // NameCreate binds the FileKey to a name with no FileObject, and later I/O carrying that key
  // resolves through it.
  t.OnEvent(Named(K::NameCreate, 0, 0xC0, kSetup), kPid);
  std::optional<RFileOperation> op = t.OnEvent(Io(K::Write, 0xB0, 0, 1, 0xC0), kPid);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->FileName, "D:\\tools\\setup.exe");

  // NameDelete forgets the key, so the next write through it is unresolved again, bringing the
  // count to 2.
  t.OnEvent(Named(K::NameDelete, 0, 0xC0, kSetup), kPid);
  EXPECT_EQ(t.FileKeys(), 0u);
  EXPECT_FALSE(t.OnEvent(Io(K::Write, 0xB0, 0, 1, 0xC0), kPid).has_value());
  EXPECT_EQ(t.Unresolved(), 2u);
}

TEST(EtwFileTracker, TheFileObjectOfTheOpenWinsOverTheFileKey) {
  TEtwFileTracker t(kDevices);
  t.OnEvent(Named(K::NameCreate, 0, 0xC0, "\\Device\\HarddiskVolume3\\old-name.exe"), kPid);
  t.OnEvent(Create(0xA0, kSetup, kFileOpen), kPid);
  // Both the FileObject and the FileKey are known here; the open's name is used and the key's
  // "old-name.exe" is ignored.
  std::optional<RFileOperation> op = t.OnEvent(Io(K::Read, 0xA0, 0, 1, 0xC0), kPid);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->FileName, "D:\\tools\\setup.exe");
}

TEST(EtwFileTracker, PagingIoIsNotAProcesssReadOrWrite) {
  TEtwFileTracker t(kDevices);
  t.OnEvent(Create(0xA0, kSetup, kFileOpen), kPid);
  // Paging I/O is dropped whatever other flag bits are set and whatever process the event names.
  EXPECT_FALSE(t.OnEvent(Io(K::Write, 0xA0, 0, 4096, 0, kIrpPagingIo | 0x1), 4).has_value());
  EXPECT_FALSE(t.OnEvent(Io(K::Read, 0xA0, 0, 4096, 0, kIrpPagingIo), 4).has_value());
  EXPECT_TRUE(t.OnEvent(Io(K::Write, 0xA0, 0, 4096, 0, 0x1), kPid).has_value())
      << "a non-cached write of the process itself is reported";
  // Dropped paging I/O is not counted as unresolved, because its FileObject was known.
  EXPECT_EQ(t.Unresolved(), 0u);
}

TEST(EtwFileTracker, DeletePathGivesADeleteOfItsPathOrOfTheFileItNames) {
  TEtwFileTracker t(kDevices);
  std::optional<RFileOperation> op =
      t.OnEvent(Named(K::DeletePath, 0xA0, 0xC0, "\\Device\\HarddiskVolume1\\x\\gone.dat"), 9);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->Kind, TFileOperation::Delete);
  EXPECT_EQ(op->FileName, "C:\\x\\gone.dat");
  EXPECT_EQ(op->OriginatorProcessId, 9u);

  // A DeletePath with no name and an unknown FileObject cannot be named, so it counts as
  // unresolved.
  EXPECT_FALSE(t.OnEvent(Named(K::DeletePath, 0xA1, 0xC1), 9).has_value());
  EXPECT_EQ(t.Unresolved(), 1u);
  // An open with option bit 0x1000 records the name; without awaited outcomes the open itself
  // reports no delete.
  t.OnEvent(Create(0xA1, kSetup, kFileOpen, 0x1000), 9);
  // The same empty DeletePath now takes the FileObject's name.
  op = t.OnEvent(Named(K::DeletePath, 0xA1, 0xC1), 9);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->FileName, "D:\\tools\\setup.exe");
}

// Sets the Irp that pairs an operation with its OperationEnd.
REtwFileEvent WithIrp(REtwFileEvent e, uint64_t irp) {
  e.Irp = irp;
  return e;
}
REtwFileEvent End(uint64_t irp, uint32_t status) {
  REtwFileEvent e;
  e.Kind = K::OperationEnd;
  e.Irp = irp;
  e.Status = status;
  return e;
}

// With the session's OperationEnd events, a deletion (DeletePath, or an open with
// FILE_DELETE_ON_CLOSE) is reported once the end of the same Irp says it succeeded, and never when
// the file system refused it. Each case: the events in order, then what comes out of them.
TEST(EtwFileTracker, DeletionsWaitForTheirOutcome) {
  const std::string kGone = "\\Device\\HarddiskVolume1\\x\\gone.dat";
  // kPending is an informational status; the tracker treats it as success, while the three error
  // statuses count as refused.
  constexpr uint32_t kSuccess = 0, kSharing = 0xC0000043u, kDenied = 0xC0000022u,
                     kCannotDelete = 0xC0000121u, kPending = 0x103;
  struct RCase {
    const char* what;
    std::vector<REtwFileEvent> events;
    std::vector<std::string> deleted;  // in order
    uint64_t refused;
  } cases[] = {
      {"DeletePath that succeeds",
       {WithIrp(Named(K::DeletePath, 0xA0, 0xC0, kGone), 0x51), End(0x51, kSuccess)},
       {"C:\\x\\gone.dat"},
       0},
      {"DeletePath refused: file in use",
       {WithIrp(Named(K::DeletePath, 0xA0, 0xC0, kGone), 0x51), End(0x51, kSharing)},
       {},
       1},
      {"DeletePath refused: read-only file",
       {WithIrp(Named(K::DeletePath, 0xA0, 0xC0, kGone), 0x51), End(0x51, kCannotDelete)},
       {},
       1},
      {"an informational status is a success",
       {WithIrp(Named(K::DeletePath, 0xA0, 0xC0, kGone), 0x51), End(0x51, kPending)},
       {"C:\\x\\gone.dat"},
       0},
      {"the end of another Irp decides nothing",
       {WithIrp(Named(K::DeletePath, 0xA0, 0xC0, kGone), 0x51), End(0x52, kSuccess)},
       {},
       0},
      {"two deletions, ends in the other order",
       {WithIrp(Named(K::DeletePath, 0xA0, 0xC0, kGone), 0x51),
        WithIrp(Create(0xA1, kSetup, kFileOpen, 0x1000 | 0x40), 0x52), End(0x52, kSuccess),
        End(0x51, kDenied)},
       {"D:\\tools\\setup.exe"},
       1},
      {"delete-on-close: an open that succeeds deletes the file",
       {WithIrp(Create(0xA1, kSetup, kFileOpen, 0x1000 | 0x40), 0x61), End(0x61, kSuccess)},
       {"D:\\tools\\setup.exe"},
       0},
      {"delete-on-close: a refused open deletes nothing",
       {WithIrp(Create(0xA1, kSetup, kFileOpen, 0x1000), 0x61), End(0x61, kDenied)},
       {},
       1},
      {"an open without delete-on-close waits for nothing",
       {WithIrp(Create(0xA1, kSetup, kFileOpen, 0x40), 0x61), End(0x61, kSuccess)},
       {},
       0},
      {"an end seen twice reports once",
       {WithIrp(Named(K::DeletePath, 0xA0, 0xC0, kGone), 0x51), End(0x51, kSuccess),
        End(0x51, kSuccess)},
       {"C:\\x\\gone.dat"},
       0},
  };
  for (const RCase& c : cases) {
    SCOPED_TRACE(c.what);
    TEtwFileTracker t(kDevices);
    // Deletions are held by Irp until an OperationEnd with the same Irp arrives, instead of being
    // reported when they are seen.
    t.SetAwaitOutcomes(true);
    std::vector<std::string> deleted;
    for (const REtwFileEvent& e : c.events) {
      // Every event, including each End, is given pid 77, but the reported originator comes from
      // the held deletion event, not from the End.
      std::optional<RFileOperation> op = t.OnEvent(e, 77);
      if (!op) continue;
      EXPECT_EQ(op->Kind, TFileOperation::Delete);
      EXPECT_EQ(op->OriginatorProcessId, 77u) << "the deleting process, not the end's context";
      deleted.push_back(op->FileName);
    }
    EXPECT_EQ(deleted, c.deleted);
    // Refused counts held deletions whose end carried a failure status; an End for an unknown Irp
    // counts nothing.
    EXPECT_EQ(t.Refused(), c.refused);
  }
}

TEST(EtwFileTracker, WithoutOutcomesDeletePathIsReportedAtOnceAndDeleteOnCloseNot) {
  TEtwFileTracker t(kDevices);
  EXPECT_TRUE(t.OnEvent(WithIrp(Named(K::DeletePath, 0xA0, 0xC0, kSetup), 0x51), 9).has_value());
  // Without awaited outcomes, an open with delete-on-close is not reported, since success cannot
  // be known.
  EXPECT_FALSE(t.OnEvent(WithIrp(Create(0xA1, kSetup, kFileOpen, 0x1000), 0x61), 9).has_value());
  EXPECT_FALSE(t.OnEvent(End(0x61, 0), 9).has_value());
  // Nothing was held, so the End of 0x61 found no deletion to decide.
  EXPECT_EQ(t.Pending(), 0u);
}

TEST(EtwFileTracker, DeletionsWhoseEndNeverComesAreBounded) {
  TEtwFileTracker t(kDevices);
  t.SetAwaitOutcomes(true);
  // Irps run from 1 to n, so the first five held deletions are dropped when capacity is exceeded.
  const size_t n = TEtwFileTracker::kPendingCapacity + 5;
  for (size_t i = 1; i <= n; ++i) {
    EXPECT_FALSE(t.OnEvent(WithIrp(Named(K::DeletePath, 0xA0, 0xC0, kSetup), i), 9).has_value());
  }
  EXPECT_EQ(t.Pending(), TEtwFileTracker::kPendingCapacity);
  // Undecided counts the held deletions dropped for capacity before their end arrived.
  EXPECT_EQ(t.Undecided(), 5u);
  EXPECT_FALSE(t.OnEvent(End(1, 0), 9).has_value()) << "the oldest was dropped";
  EXPECT_TRUE(t.OnEvent(End(n, 0), 9).has_value());
}

TEST(EtwFileTracker, NamesAreBoundedAndTheLeastRecentlyUsedGoesFirst) {
  // The name tables hold at most 3 entries each.
  TEtwFileTracker t(kDevices, 3);
  auto name = [](int i) { return "\\Device\\HarddiskVolume3\\f" + std::to_string(i) + ".exe"; };
  for (int i = 1; i <= 3; ++i) t.OnEvent(Create(0xA0 + i, name(i), kFileOpen), kPid);
  // Using f1 makes it the most recent, so the order from oldest is f2, f3, f1.
  ASSERT_TRUE(t.OnEvent(Io(K::Write, 0xA1, 0), kPid).has_value());  // f1 used: f2 is oldest
  // A fourth name evicts the least recently used, f2, and Evicted counts it.
  t.OnEvent(Create(0xA4, name(4), kFileOpen), kPid);
  EXPECT_EQ(t.FileObjects(), 3u);
  EXPECT_EQ(t.Evicted(), 1u);
  EXPECT_TRUE(t.OnEvent(Io(K::Write, 0xA1, 0), kPid).has_value());
  EXPECT_FALSE(t.OnEvent(Io(K::Write, 0xA2, 0), kPid).has_value()) << "f2 was forgotten";
  EXPECT_TRUE(t.OnEvent(Io(K::Write, 0xA3, 0), kPid).has_value());
  EXPECT_TRUE(t.OnEvent(Io(K::Write, 0xA4, 0), kPid).has_value());

  // A flood of opens never seen closed stays within the bound, for FileKeys too.
  for (int i = 0; i < 10000; ++i) {
    t.OnEvent(Create(0x100000 + i, name(i), kFileOpen), kPid);
    // FileKeys have their own table with the same bound.
    t.OnEvent(Named(K::NameCreate, 0, 0x900000 + i, name(i)), kPid);
  }
  EXPECT_EQ(t.FileObjects(), 3u);
  EXPECT_EQ(t.FileKeys(), 3u);
}

TEST(EtwFileTracker, WantsIsAskedWithTheFileNameAndStopsUnwatchedOperations) {
  TEtwFileTracker t(kDevices);
  std::vector<std::string> asked;
  // The callback receives the kind and the leaf name; returning false stops the operation before
  // it is reported.
  auto writes_only = [&](TFileOperation kind, std::string_view name) {
    asked.emplace_back(name);
    return kind == TFileOperation::Write;
  };
  EXPECT_FALSE(t.OnEvent(Create(0xA0, kSetup, kFileCreate), kPid, writes_only).has_value());
  EXPECT_FALSE(t.OnEvent(Io(K::Read, 0xA0, 0), kPid, writes_only).has_value());
  EXPECT_TRUE(t.OnEvent(Io(K::Write, 0xA0, 0), kPid, writes_only).has_value());
  // It is asked once per event, for the refused Create and Read as well as the Write.
  EXPECT_EQ(asked, (std::vector<std::string>{"setup.exe", "setup.exe", "setup.exe"}));
  EXPECT_EQ(t.Unresolved(), 0u);
  // Operations the callback turned away count as neither unresolved nor unmapped.
  EXPECT_EQ(t.Unmapped(), 0u);
}

TEST(EtwFileTracker, DevicePathsMapToTheirDrive) {
  struct {
    const char* nt;
    std::optional<std::string> dos;
  } cases[] = {
      {"\\Device\\HarddiskVolume3\\tools\\setup.exe", "D:\\tools\\setup.exe"},
      {"\\device\\HARDDISKVOLUME3\\a.txt", "D:\\a.txt"},
      {"\\Device\\HarddiskVolume10\\a.txt", "E:\\a.txt"},
      {"\\Device\\HarddiskVolume1\\a.txt", "C:\\a.txt"},
      {"\\Device\\HarddiskVolume1", "C:"},
      {"\\Device\\HarddiskVolume100\\a.txt", std::nullopt},
      {"\\Device\\HarddiskVolume2\\a.txt", std::nullopt},
      {"\\Device\\Mup\\server\\share\\a.txt", std::nullopt},
      {"\\Device\\NamedPipe\\pipe", std::nullopt},
      {"\\??\\C:\\x\\a.txt", "C:\\x\\a.txt"},
      {"D:\\already\\dos.txt", "D:\\already\\dos.txt"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EtwDrivePath(kDevices, c.nt), c.dos) << c.nt;
}

TEST(EtwFileTracker, PathsThatDoNotMapAreNotReportedUntilTheTableKnowsTheirDevice) {
  TEtwFileTracker t(kDevices);
  const std::string usb = "\\Device\\HarddiskVolume7\\stick\\run.bat";
  // The volume is not in the table: the creation is held back and counted, and the raw name is
  // still kept for 0xA0.
  EXPECT_FALSE(t.OnEvent(Create(0xA0, usb, kFileCreate), kPid).has_value());
  EXPECT_EQ(t.Unmapped(), 1u);
  // TakeUnmapped returns true once after an unmapped path and then clears the flag.
  EXPECT_TRUE(t.TakeUnmapped());
  EXPECT_FALSE(t.TakeUnmapped()) << "the signal is taken once";

  // The volume itself is not a file and is no reason to load the table again.
  EXPECT_FALSE(t.OnEvent(Create(0xA1, "\\Device\\HarddiskVolume1", kFileCreate), kPid));
  EXPECT_FALSE(t.TakeUnmapped());

  TEtwDeviceTable more = kDevices;
  more.emplace_back("\\Device\\HarddiskVolume7", "F:");
  // Replacing the table leaves kept names intact, so they map through the new table on their next
  // use.
  t.SetDeviceTable(more);
  std::optional<RFileOperation> op = t.OnEvent(Io(K::Write, 0xA0, 0), kPid);
  ASSERT_TRUE(op.has_value()) << "the name kept for the FileObject maps once the table knows it";
  EXPECT_EQ(op->FileName, "F:\\stick\\run.bat");
}

}  // namespace
