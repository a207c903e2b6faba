/*
 * Turns the kit component's file notifications into pending event rows in the store. The
 * constructor creates the component and routes its four notifications to member handlers;
 * selfDefenceAllDisk then starts the filter and adds the rules the stored config asks for. Each
 * handler drops the paths it ignores and passes the rest to SaveFileEvent. SaveFileEvent builds
 * the fields object, wraps it in the alert envelope and saves it with full_data "no". The handlers
 * run on the kit's threads, so the component must stay alive until the destructor has stopped the
 * filter.
 */
#include "monitors/file/UFile.h"

#include <exception>
#include <string>

#include "json/json_text.h"
#include "json/utf8.h"
#include "monitors/component_end.h"
#include "monitors/file/file_names.h"
#include "store/UDatabase.h"
#include "tools/localtime.h"
#include "tools/log.h"

// Starts null; this file never assigns it.
TCBFile* mFile = nullptr;

namespace {

// Passed to Initialize only when setup finds the component inactive.
constexpr const char* kProductId = "{713CC6CE-B3E2-4fd9-838D-E28F558F6866}";

// The executable-file set of Filter 1: these masks, in the order the rules are added, and the
// platform's own set (on Linux: programs, libraries, scripts and start files, filter/cbmonitor.h).
constexpr const char* kExecutableMasks[] = {"*.exe", "*.dll", "*.bat", "*.lnk", "*.ocx", "*.dat"};
constexpr const char* kAllFilesMask = "*.*";

// A config value of 1 adds the executable masks and then the platform's executable set, and 2 adds
// the all-files mask. Any other value adds no rule for that operation.
void AddRules(TcbfCBMonitor& kit, int32_t filter, int64_t flag) {
  if (filter == 1) {
    for (const char* mask : kExecutableMasks) kit.AddFilterRule(mask, flag);
    kit.AddExecutableSetRule(flag);
  } else if (filter == 2) {
    kit.AddFilterRule(kAllFilesMask, flag);
  }
}

}  // namespace

TCBFile::TCBFile(TDatabase& store, std::shared_ptr<oskel::TClock> clock)
    : store_(store), clock_(clock ? std::move(clock) : oskel::SystemClock()) {
  try {
    cbfMonitor = std::make_unique<TcbfCBMonitor>();
    // Each lambda captures this and forwards only to a member handler, so the component must be
    // stopped before the monitor goes away.
    cbfMonitor->OnNotifyWriteFile =
        [this](TcbfCBMonitor* s, const std::string& f, int64_t p, int32_t b, int32_t d, int32_t w,
               int32_t st, int32_t& r) { FilterNotifyWriteFile(s, f, p, b, d, w, st, r); };
    cbfMonitor->OnNotifyCreateFile = [this](TcbfCBMonitor* s, const std::string& f, int32_t a,
                                            int32_t at, int32_t sm, int32_t o, int32_t cd,
                                            int32_t st, int32_t& r) {
      cbfFilterNotifyCreateFile(s, f, a, at, sm, o, cd, st, r);
    };
    cbfMonitor->OnNotifyDeleteFile = [this](TcbfCBMonitor* s, const std::string& f, int32_t& r) {
      cbfFilterNotifyDeleteFile(s, f, r);
    };
    cbfMonitor->OnNotifyReadFile =
        [this](TcbfCBMonitor* s, const std::string& f, int64_t p, int32_t b, int32_t d, int32_t rd,
               int32_t st, int32_t& r) { cbfFilterNotifyReadFile(s, f, p, b, d, rd, st, r); };
  } catch (...) {
    // The monitor stays inert; its setup then fails quietly too.
  }
}

// The handlers read cbfMonitor: it must hold the component until no handler runs.
TCBFile::~TCBFile() { oskel::monitors::StopAndRelease(cbfMonitor); }

void TCBFile::selfDefenceAllDisk() {
  try {
    if (!cbfMonitor) return;
    TcbfCBMonitor& kit = *cbfMonitor;
    // The filter is started once; calling setup again on an active component only adds the rules
    // again.
    if (!kit.Active()) {
      kit.SetProcessCachedIORequests(true);
      kit.Initialize(kProductId);
      kit.StartFilter();
    }
    const int32_t write = store_.GetConfig("File", "Write");
    const int32_t read = store_.GetConfig("File", "Read");
    const int32_t create = store_.GetConfig("File", "Create");
    const int32_t del = store_.GetConfig("File", "Delete");
    AddRules(kit, write, FS_NE_WRITE);
    AddRules(kit, create, FS_NE_CREATE);
    AddRules(kit, del, FS_NE_DELETE);
    AddRules(kit, read, FS_NE_READ);
  } catch (...) {
    // Ends the setup without a trace; the rest of the service runs on.
  }
}

void TCBFile::SaveFileEvent(const std::string& FileName, const char* name, const char* action) {
  // cbfMonitor is used without a null check: the handlers that call this are attached to it.
  const std::string pid = std::to_string(cbfMonitor->GetOriginatorProcessId());
  oskel::json::TStringObject object;
  object.Add("extention", oskel::file::ExtentionOf(FileName))
      .Add("file_name", oskel::file::FileNameOf(FileName))
      .Add("file_path", FileName)
      .Add("pid", pid);
  // A name that is not UTF-8 is written with U+FFFD above; its real bytes travel beside it, so
  // the enrichment pass describes the real file and a collector can tell such names apart.
  if (!oskel::json::IsValidUtf8(FileName)) {
    object.Add(oskel::file::kEscapedPathField, oskel::json::PercentEscapeInvalidUtf8(FileName));
  }
  const std::string fields = object.Text();
  // One timestamp serves both the envelope's alert_time and the row, so the two always agree.
  const std::string now = oskel::FormatTimestamp(clock_->Now());
  const std::string envelope = oskel::json::AlertEnvelope(now, "File", action, fields);
  store_.SaveLogs("Event", name, now, envelope, "", "no", 1);
}

void TCBFile::FilterNotifyWriteFile(TcbfCBMonitor*, const std::string& FileName, int64_t Position,
                                    int32_t, int32_t, int32_t, int32_t, int32_t&) {
  try {
    // Only writes at offset 0 are recorded, so a write further into a file gives no event. Paths
    // that are a dollar root entry or mention drive C are dropped as well.
    if (oskel::file::IsDollarRootEntry(FileName) || oskel::file::MentionsDriveC(FileName) ||
        Position != 0) {
      return;
    }
    SaveFileEvent(FileName, "Write File", "Write");
  } catch (const std::exception& e) {
    // Write errors are logged with their message, while the read, create and delete handlers drop
    // theirs silently.
    oskel::Log(std::string("error write file: ") + e.what());
  } catch (...) {
    oskel::Log("error write file: unknown error");
  }
}

void TCBFile::cbfFilterNotifyReadFile(TcbfCBMonitor*, const std::string& FileName, int64_t Position,
                                      int32_t, int32_t, int32_t, int32_t, int32_t&) {
  try {
    if (oskel::file::MentionsDriveC(FileName) || oskel::file::IsDollarRootEntry(FileName) ||
        Position != 0) {
      return;
    }
    SaveFileEvent(FileName, "Read File", "Read");
  } catch (...) {
  }
}

void TCBFile::cbfFilterNotifyCreateFile(TcbfCBMonitor*, const std::string& FileName, int32_t,
                                        int32_t, int32_t, int32_t, int32_t, int32_t, int32_t&) {
  try {
    // Creations are recorded for every path, with none of the filters the other handlers apply.
    SaveFileEvent(FileName, "Create File", "Create");
  } catch (...) {
  }
}

void TCBFile::cbfFilterNotifyDeleteFile(TcbfCBMonitor*, const std::string& FileName, int32_t&) {
  try {
    // Deletions carry no position, so only the two path filters apply.
    if (oskel::file::MentionsDriveC(FileName) || oskel::file::IsDollarRootEntry(FileName)) return;
    SaveFileEvent(FileName, "Delete File", "Delete");
  } catch (...) {
  }
}
