// The parts of the fanotify source that need no fanotify group: which file systems it watches, how
// it reads the kernel's records, how it names folders, the Position it gives, and what it asks
// the kernel for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filter/cbmonitor.h"
#include "filter/linux/fanotify_events.h"
#include "filter/linux/fanotify_mounts.h"
#include "filter/linux/fanotify_paths.h"
#include "filter/linux/fanotify_sequences.h"
#include "filter/linux/fanotify_source.h"
#include "integration/deep_folder.h"
#include "support/test_support.h"

namespace {

using namespace oskel::fanotify;

// A machine with a root disk, a bind mount, tmpfs folders, kernel views, a container overlay,
// a read-only image, a network share and a path with a blank (escaped as \040).
constexpr char kMountInfo[] =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
    "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=123k\n"
    "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "28 27 254:0 /srv/data /mnt/bind rw,relatime - ext4 /dev/vda rw\n"
    "29 27 0:25 / /run rw,nosuid shared:5 - tmpfs tmpfs rw,mode=755\n"
    "30 27 0:26 / /mnt/ro\\040disk ro,relatime - tmpfs tmpfs ro\n"
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"
    "32 27 0:40 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw,lowerdir=a\n"
    "33 27 7:0 / /snap/core/1 ro,nodev - squashfs /dev/loop0 ro\n"
    "34 27 0:50 / /mnt/share rw - nfs4 srv:/export rw\n"
    "35 27 8:1 / /media/usb\\040stick rw shared:7 master:1 - vfat /dev/sdb1 rw\n"
    "36 27 8:2 / /home rw - xfs /dev/sda2 rw\n"
    "37 36 8:2 / /home/again rw - xfs /dev/sda2 rw\n"
    "garbage line\n";

TEST(FanotifyMounts, WatchesEachLocalWritableFileSystemOnceThroughItsRoot) {
  std::vector<RMountEntry> all = ParseMountInfo(kMountInfo);
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all[7].mount_point, "/mnt/ro disk");
  EXPECT_TRUE(all[7].read_only);
  EXPECT_EQ(all[13].fs_type, "xfs");
  EXPECT_EQ(all[13].device, "8:2");

  std::vector<std::string> watched;
  for (const RMountEntry& m : WatchedFileSystems(all)) watched.push_back(m.mount_point);
  EXPECT_EQ(watched,
            (std::vector<std::string>{"/dev/shm", "/", "/run", "/media/usb stick", "/home"}));
}

TEST(FanotifyMounts, ABindMountOfAFolderIsNotTheFileSystemsRoot) {
  // Only a bind mount of a folder is read-write: its paths would be wrong for the rest of the
  // file system, so the file system is left unwatched.
  std::vector<RMountEntry> all = ParseMountInfo(
      "1 0 8:3 /var/lib/x /data rw - ext4 /dev/sdc rw\n"
      "2 0 8:3 / /ro ro - ext4 /dev/sdc rw\n");
  EXPECT_TRUE(WatchedFileSystems(all).empty());
}

// A folder's descriptor named from /proc/self/fd, where the kernel's answer misleads or fails.
TEST(FanotifyPaths, AFolderIsNamedWhateverItsNameAndDepth) {
  oskel::test::TempDir tmp;
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  std::string deep;
  mkdir((dir + "/deep").c_str(), 0755);
  const int deep_fd = oskel::test::MakeDeepFolder(dir + "/deep", 4300, &deep);
  struct RCase {
    const char* what;
    std::string folder;  // made, opened, then removed when `remove`
    bool remove;
    TFound found;
    std::string path;
  } cases[] = {
      {"a live folder whose name ends in \" (deleted)\"", dir + "/cache (deleted)", false,
       TFound::Live, dir + "/cache (deleted)"},
      {"a removed folder still open", dir + "/gone", true, TFound::Gone, dir + "/gone"},
      {"a removed folder whose name ends in \" (deleted)\"", dir + "/old (deleted)", true,
       TFound::Gone, dir + "/old (deleted)"},
      {"a plain folder", dir + "/plain", false, TFound::Live, dir + "/plain"},
  };
  for (const RCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mkdir(c.folder.c_str(), 0755), 0);
    const int fd = open(c.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.remove) ASSERT_EQ(rmdir(c.folder.c_str()), 0);
    std::string path;
    EXPECT_EQ(PathOfFolder(fd, &path), c.found);
    EXPECT_EQ(path, c.path);
    close(fd);
  }
  {
    SCOPED_TRACE("a folder deeper than PATH_MAX: walked up to where the kernel names it");
    ASSERT_GE(deep_fd, 0);
    ASSERT_GT(deep.size(), 4096u);
    std::string path;
    EXPECT_EQ(PathOfFolder(deep_fd, &path), TFound::Live);
    EXPECT_EQ(path, deep);
    close(deep_fd);
  }
  oskel::test::RemoveDeepFolder(dir + "/deep");
}

// A folder that can no longer be opened (here: on no file system the resolver watches) is named
// by what its events told; with nothing told, by kGoneFolder.
TEST(FanotifyPaths, AGoneFolderIsNamedByWhatIsKnownOfIt) {
  const std::string fsid = "FSID0001";
  const std::string root = std::string(8, 'r'), a = std::string(8, 'a'), b = std::string(8, 'b'),
                    c = std::string(8, 'c'), x = std::string(8, 'x');
  TPathResolver paths;
  paths.LearnFolder(fsid, root, "/srv");  // created: its path known from its parent's
  paths.NoteFolder(fsid, root, "a", a);   // a in /srv, b in a: seen removed
  paths.NoteFolder(fsid, a, "b", b);
  paths.NoteFolder(fsid, x, "c", c);  // c in a folder nothing is known of
  struct RCase {
    std::string handle, name;
    TFound found;
    std::string path;
  } cases[] = {
      {root, "f", TFound::Live, "/srv/f"},
      {root, ".", TFound::Live, "/srv"},
      {a, "f", TFound::Gone, "/srv/a/f"},
      {b, "f.txt", TFound::Gone, "/srv/a/b/f.txt"},
      {c, "f", TFound::Unknown, "(deleted folder)/f"},
      {x, "f", TFound::Unknown, "(deleted folder)/f"},
  };
  for (const RCase& k : cases) {
    std::string path;
    EXPECT_EQ(paths.Resolve(fsid, k.handle, k.name, &path), k.found) << k.path;
    EXPECT_EQ(path, k.path);
  }
  // A rename makes the cached path suspect: it is the last known one once the folder is gone.
  paths.ForgetFolders();
  std::string path;
  EXPECT_EQ(paths.Resolve(fsid, root, "f", &path), TFound::Gone);
  EXPECT_EQ(path, "/srv/f");
  EXPECT_EQ(paths.Resolve("OTHERFS1", root, "f", &path), TFound::Unknown)
      << "a handle is never taken for one of another file system";
}

// A file as the tracker reads it: content and modification time.
struct RFakeFile {
  std::string content;
  int64_t mtime_ns = 0;
  bool exists = true;
  TFileReader Reader() {
    return [this](int64_t prefix, RFileNow* now) {
      if (!exists) return false;
      now->size = static_cast<int64_t>(content.size());
      now->mtime_ns = mtime_ns;
      now->digest = 0;
      if (prefix < 0) prefix = now->size;
      if (prefix > now->size) return true;
      return FileEdgesDigest(
          prefix,
          [&](int64_t from, int64_t length, std::string* out) {
            *out = content.substr(static_cast<size_t>(from), static_cast<size_t>(length));
            return true;
          },
          &now->digest);
    };
  }
};

TEST(FanotifySequences, AWriteSequenceStartsAtZeroUnlessItAppendsToWhatTheFileHeld) {
  const std::string big(3 * kEdgeBytes, 'a');
  std::string big_middle_changed = big;
  big_middle_changed[kEdgeBytes + 5] = 'b';
  struct RCase {
    const char* what;
    std::string before;  // the content at the end of the previous write sequence
    std::function<void(std::string&)> change;
    bool at_zero;
  } cases[] = {
      {"an append to a small file", "line 1\n", [](std::string& c) { c += "line 2\n"; }, false},
      {"an append to a large file", big, [](std::string& c) { c += "tail"; }, false},
      {"a write into an empty file", "", [](std::string& c) { c = "new"; }, true},
      {"truncated and rewritten, longer", "old\n", [](std::string& c) { c = "brand new text"; },
       true},
      {"truncated and rewritten, shorter", "old text\n", [](std::string& c) { c = "n"; }, true},
      {"truncated and rewritten, same length", "abc", [](std::string& c) { c = "xyz"; }, true},
      {"the last bytes of a large file changed", big,
       [](std::string& c) {
         c.back() = 'z';
         c += "more";
       },
       true},
      {"only the middle of a large file changed: taken for an append", big,
       [&](std::string& c) { c = big_middle_changed + "more"; }, false},
  };
  for (const RCase& k : cases) {
    TSequenceTracker t;
    RFakeFile f{k.before, 100};
    t.Write(1, "f", 200, f.Reader());
    t.Close(1, "f", true, 200, f.Reader());
    k.change(f.content);
    f.mtime_ns = 300;
    const int64_t first = t.Write(2, "f", 1000, f.Reader());
    EXPECT_EQ(first == 0, k.at_zero) << k.what;
    if (!k.at_zero) EXPECT_EQ(first, static_cast<int64_t>(k.before.size())) << k.what;
    EXPECT_NE(t.Write(2, "f", 1000, f.Reader()), 0) << k.what << ": a later write of the sequence";
  }
}

TEST(FanotifySequences, WhatIsNotSureGivesZero) {
  RFakeFile f{"content\n", 100};
  {
    TSequenceTracker t;  // a file no sequence was seen on
    EXPECT_EQ(t.Write(1, "f", 1000, f.Reader()), 0);
  }
  struct RCase {
    const char* what;
    std::function<void(TSequenceTracker&, RFakeFile&)> between;
  } cases[] = {
      {"the file was deleted", [](TSequenceTracker& t, RFakeFile&) { t.Forget("f"); }},
      {"events were lost", [](TSequenceTracker& t, RFakeFile&) { t.Clear(); }},
      {"the file cannot be read", [](TSequenceTracker&, RFakeFile& f) { f.exists = false; }},
      {"rewritten before the close of the previous sequence was handled",
       [](TSequenceTracker& t, RFakeFile& f) {
         f.content = "rewritten\n";
         f.mtime_ns = 250;
         t.Close(1, "f", true, 200, f.Reader());  // reads the rewrite: not to be trusted
       }},
  };
  for (const RCase& k : cases) {
    TSequenceTracker t;
    RFakeFile file = f;
    t.Write(1, "f", 200, file.Reader());
    t.Close(1, "f", true, 200, file.Reader());
    k.between(t, file);
    file.content += "appended\n";
    EXPECT_EQ(t.Write(2, "f", 1000, file.Reader()), 0) << k.what;
  }
}

TEST(FanotifySequences, AppendsHandledLateStillCompareWithWhatPrecededThem) {
  TSequenceTracker t;
  RFakeFile f{"first\n", 100};
  t.Write(1, "f", 200, f.Reader());
  t.Close(1, "f", true, 200, f.Reader());
  f.content += "second\n";  // closed at 300, handled after the third append landed
  f.content += "third\n";
  f.mtime_ns = 400;
  EXPECT_EQ(t.Write(2, "f", 300, f.Reader()), 6);
  t.Close(2, "f", true, 300, f.Reader());
  EXPECT_EQ(t.Write(3, "f", 1000, f.Reader()), 6);  // the third, compared with the first's content
}

// One process creates a file and another writes it at once (`touch f; printf x | tee f`), both
// handled after the writer is done: the writer's sequence is at 0 however the events are handled.
TEST(FanotifySequences, AWriterAfterACreatorWhoWroteNothingIsAtZero) {
  struct RCase {
    const char* what;
    bool creator_wrote;
    bool writes_follow;  // as the source tells: the writer's events come further on
  } cases[] = {
      {"the creator wrote nothing (touch, mktemp)", false, false},
      {"the creator wrote, the writer's events follow in what was read", true, true},
  };
  for (const RCase& k : cases) {
    TSequenceTracker t;
    RFakeFile f{k.creator_wrote ? "a" : "", 100};
    if (k.creator_wrote) EXPECT_EQ(t.Write(1, "f", 200, f.Reader(), true, nullptr, true), 0);
    f.content = "a";  // the writer's, already in the file when the creator's close is handled
    f.mtime_ns = 150;
    t.Close(1, "f", true, 200, f.Reader(), k.writes_follow);
    EXPECT_EQ(t.Write(2, "f", 200, f.Reader()), 0) << k.what;
  }
}

TEST(FanotifySequences, AFileWrittenThroughASharedDescriptorIsKnownFromItsFirstWrite) {
  // A build log: the shell's descriptor, inherited by each process that appends; no close comes
  // until the last of them ends.
  TSequenceTracker t;
  RFakeFile f{"make: start\n", 100};
  EXPECT_EQ(t.Write(1, "f", 150, f.Reader()), 0);  // not known yet
  for (uint32_t pid = 2; pid < 10; ++pid) {
    f.content += "cc -c x.cpp\n";
    f.mtime_ns += 100;
    EXPECT_NE(t.Write(pid, "f", f.mtime_ns + 50, f.Reader()), 0) << pid;
  }
  f.content = "make: again\n";  // truncated by the shell for the next build
  f.mtime_ns += 100;
  EXPECT_EQ(t.Write(20, "f", f.mtime_ns + 50, f.Reader()), 0);
  f.content += "cc -c y.cpp\n";
  f.mtime_ns += 100;
  EXPECT_NE(t.Write(21, "f", f.mtime_ns + 50, f.Reader()), 0);
}

TEST(FanotifySequences, SequencesArePerProcessAndFileAndReadsStartAtZero) {
  RFakeFile f{"x", 100, false};  // never readable: nothing becomes known
  TSequenceTracker t;
  EXPECT_EQ(t.Write(10, "a", 1000, f.Reader()), 0);
  EXPECT_EQ(t.Write(10, "a", 1000, f.Reader()), 1);
  EXPECT_EQ(t.Read(10, "a"), 0);  // reads count apart from writes
  EXPECT_EQ(t.Read(10, "a"), 1);
  EXPECT_EQ(t.Write(11, "a", 1000, f.Reader()), 0);  // another process: its own sequence
  EXPECT_EQ(t.Write(10, "b", 1000, f.Reader()), 0);  // another file
  t.Close(10, "a", false, 200, f.Reader());          // closed without writing: nothing learnt
  EXPECT_EQ(t.known(), 0u);
  EXPECT_EQ(t.Write(10, "a", 1000, f.Reader()), 0);  // a new sequence after the close
  EXPECT_EQ(t.Write(11, "a", 1000, f.Reader()), 1);  // the other process's sequence goes on
}

TEST(FanotifySequences, FilesHeldOpenForEverCannotGrowItWithoutBound) {
  RFakeFile f{"x", 100};
  TSequenceTracker t(100);
  for (uint32_t pid = 0; pid < 1000; ++pid) t.Write(pid, "log", 1000, f.Reader());
  EXPECT_LE(t.size(), 100u);
  for (int i = 0; i < 1000; ++i) t.Close(1, "log" + std::to_string(i), true, 200, f.Reader());
  EXPECT_LE(t.known(), 100u);
}

// One record as the kernel writes it for FAN_REPORT_DFID_NAME.
std::string Record(uint64_t mask, int32_t pid, const std::string& handle_bytes,
                   const std::string& name, uint8_t info_type = FAN_EVENT_INFO_TYPE_DFID_NAME) {
  std::string info;
  fanotify_event_info_fid fid{};
  fid.hdr.info_type = info_type;
  fid.fsid.val[0] = 0x11223344;
  fid.fsid.val[1] = 0x55667788;
  uint32_t nbytes = static_cast<uint32_t>(handle_bytes.size());
  int32_t htype = 1;
  info.append(reinterpret_cast<const char*>(&fid), sizeof fid);
  info.append(reinterpret_cast<const char*>(&nbytes), 4);
  info.append(reinterpret_cast<const char*>(&htype), 4);
  info.append(handle_bytes);
  info.append(name);
  info.push_back('\0');
  while (info.size() % 4) info.push_back('\0');
  uint16_t len = static_cast<uint16_t>(info.size());
  std::memcpy(&info[offsetof(fanotify_event_info_header, len)], &len, sizeof len);

  fanotify_event_metadata meta{};
  meta.event_len = static_cast<uint32_t>(sizeof meta + info.size());
  meta.vers = FANOTIFY_METADATA_VERSION;
  meta.metadata_len = sizeof meta;
  meta.mask = mask;
  meta.fd = FAN_NOFD;
  meta.pid = pid;
  return std::string(reinterpret_cast<const char*>(&meta), sizeof meta) + info;
}

TEST(FanotifyEvents, TheSensorsOwnEventsAreTakenOutOfABuffer) {
  const std::string a = Record(FAN_MODIFY, 10, std::string(8, 'h'), "a");
  const std::string own = Record(FAN_MODIFY, 99, std::string(8, 'h'), "own.db-wal");
  const std::string b = Record(FAN_CREATE, 11, std::string(12, 'h'), "b");
  struct Case {
    std::string in, out;
    uint64_t removed;
  } cases[] = {
      {a + own + b, a + b, 1},
      {own + own, "", 2},
      {a + b, a + b, 0},
      {own + a + own.substr(0, 10), a, 1},  // a cut record at the end goes too
  };
  for (Case& c : cases) {
    uint64_t removed = 0;
    const size_t n = DropEventsOf(99, c.in.data(), c.in.size(), &removed);
    EXPECT_EQ(c.in.substr(0, n), c.out);
    EXPECT_EQ(removed, c.removed);
  }
}

TEST(FanotifyEvents, ReadsMaskPidFolderHandleAndName) {
  std::string buf = Record(FAN_MODIFY | FAN_CLOSE_WRITE, 4312,
                           std::string("\x01\x02\x03\x04"
                                       "\x05\x06\x07\x08",
                                       8),
                           "setup.exe") +
                    Record(FAN_CREATE | FAN_ONDIR, 7, std::string(12, 'h'), "sub dir") +
                    Record(FAN_ACCESS, 8, std::string(8, 'h'), "x", FAN_EVENT_INFO_TYPE_FID);
  std::vector<RFanEvent> events;
  std::vector<std::string> names;
  EXPECT_EQ(ForEachFanEvent(buf.data(), buf.size(),
                            [&](const RFanEvent& e) {
                              events.push_back(e);
                              names.emplace_back(e.name);
                            }),
            3u);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].mask, static_cast<uint64_t>(FAN_MODIFY | FAN_CLOSE_WRITE));
  EXPECT_EQ(events[0].pid, 4312);
  EXPECT_TRUE(events[0].has_name);
  EXPECT_EQ(events[0].fsid.size(), 8u);
  EXPECT_EQ(events[0].handle.size(), 16u);  // 8-byte header and 8 handle bytes
  EXPECT_EQ(names[0], "setup.exe");
  EXPECT_EQ(names[1], "sub dir");
  EXPECT_EQ(events[1].handle.size(), 20u);
  EXPECT_FALSE(events[2].has_name);  // a record without a name is not guessed at
  EXPECT_EQ(CountFanEvents(buf.data(), buf.size()), 3u);
}

// With FAN_REPORT_TARGET_FID an event carries the entry's own handle after the folder and name.
TEST(FanotifyEvents, ReadsTheEntrysOwnHandleBesideTheFolderAndName) {
  const std::string folder(8, 'p'), own("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15", 12);
  std::string ev = Record(FAN_CREATE | FAN_ONDIR, 7, folder, "new dir");
  const std::string fid = Record(0, 0, own, "", FAN_EVENT_INFO_TYPE_FID);
  // The second record's info part (a name-less FID record ends with the handle, padded).
  std::string info = fid.substr(sizeof(fanotify_event_metadata));
  info.resize(sizeof(fanotify_event_info_fid) + 8 + own.size());
  uint16_t len = static_cast<uint16_t>(info.size());
  std::memcpy(&info[offsetof(fanotify_event_info_header, len)], &len, sizeof len);
  ev += info;
  uint32_t total = static_cast<uint32_t>(ev.size());
  std::memcpy(&ev[offsetof(fanotify_event_metadata, event_len)], &total, sizeof total);

  RFanEvent e = ParseFanEvent(ev.data(), ev.size());
  EXPECT_TRUE(e.has_name);
  EXPECT_EQ(e.name, "new dir");
  EXPECT_EQ(e.handle.substr(8), folder);
  ASSERT_EQ(e.object.size(), 8u + own.size());
  EXPECT_EQ(e.object.substr(8), own);
  EXPECT_EQ(e.raw.size(), ev.size());
  // Without it, no entry handle.
  const std::string plain = Record(FAN_CREATE, 7, folder, "f");
  EXPECT_TRUE(ParseFanEvent(plain.data(), plain.size()).object.empty());
}

TEST(FanotifyEvents, StopsAtATruncatedOrMalformedRecord) {
  std::string one = Record(FAN_DELETE, 1, std::string(8, 'h'), "a.txt");
  std::string two = one + one;
  EXPECT_EQ(CountFanEvents(two.data(), two.size() - 1), 1u);
  EXPECT_EQ(CountFanEvents(two.data(), 10), 0u);

  std::string bad = one;
  uint32_t tiny = 4;  // event_len shorter than the metadata itself
  std::memcpy(bad.data(), &tiny, sizeof tiny);
  EXPECT_EQ(CountFanEvents(bad.data(), bad.size()), 0u);

  // An info record claiming more bytes than the event holds yields no name, never a read past it.
  std::string overlong = one;
  uint16_t huge = 4000;
  std::memcpy(
      &overlong[sizeof(fanotify_event_metadata) + offsetof(fanotify_event_info_header, len)], &huge,
      sizeof huge);
  RFanEvent ev = ParseFanEvent(overlong.data(), overlong.size());
  EXPECT_FALSE(ev.has_name);
}

TEST(FanotifyMask, AsksTheKernelOnlyForWhatTheRulesWatch) {
  EXPECT_EQ(KernelMask(0), 0u);
  const uint64_t always = FAN_ONDIR | FAN_MOVED_FROM;
  // A mode change may bring a file into the executable set; a file moved in is a creation.
  EXPECT_EQ(KernelMask(FS_NE_WRITE), FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB | always);
  EXPECT_EQ(KernelMask(FS_NE_CREATE | FS_NE_DELETE),
            FAN_CREATE | FAN_MOVED_TO | FAN_DELETE | always);
  EXPECT_EQ(KernelMask(FS_NE_READ), FAN_ACCESS | FAN_CLOSE | always);
  EXPECT_EQ(KernelMask(FS_NE_ALL) & (FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM), 0u);
}

}  // namespace
