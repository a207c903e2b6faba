#include "monitors/process/UProcess.h"

#include <chrono>

#include "json/json_text.h"
#include "monitors/component_end.h"
#include "monitors/process/process_facts.h"
#include "monitors/process/process_fields.h"
#include "store/UDatabase.h"
#include "tools/localtime.h"

TProcess* mProcess = nullptr;

namespace {

constexpr const char* kProductGuid = "{713CC6CE-B3E2-4fd9-838D-E28F558F6866}";
constexpr int32_t kStartTimeoutMs = 5000;
constexpr const char* kRuleNames[] = {"cmd.exe", ".exe", ".dll", ".bat", ".lnk", "rar.exe"};

bool Records(int32_t setting) { return setting == 1 || setting == 2; }

}  // namespace

TProcess::TProcess(TDatabase& store, std::shared_ptr<TProcessFacts> facts)
    : store_(store), facts_(std::move(facts)) {
  try {
    cbfProcess = std::make_unique<TcbfCBProcess>();
    config_create = store_.GetConfig("Process", "Create");
    config_terminate = store_.GetConfig("Process", "Terminate");
    if (Records(config_create)) {
      cbfProcess->OnProcessCreation = [this](TcbfCBProcess* s, uint32_t pid, uint32_t ppid,
                                             uint32_t cpid, uint32_t ctid, const std::string& name,
                                             const std::string& image, bool named,
                                             const std::string& cmd, int32_t& rc) {
        ProcessCreationEventHandler(s, pid, ppid, cpid, ctid, name, image, named, cmd, rc);
      };
    }
    if (Records(config_terminate)) {
      cbfProcess->OnProcessTermination = [this](TcbfCBProcess* s, uint32_t pid,
                                                const std::string& name, int32_t& rc) {
        ProcessTerminationEventHandler(s, pid, name, rc);
      };
    }
  } catch (...) {
    // Construction ends quietly; the monitor keeps what was attached before the error.
  }
}

TProcess::~TProcess() { oskel::monitors::StopAndRelease(cbfProcess); }

void TProcess::startfilter() {
  if (!cbfProcess) return;
  try {
    (void)cbfProcess->Config("FilterOwnRequests=true");
    cbfProcess->Initialize(kProductGuid);
    cbfProcess->StartFilter(kStartTimeoutMs);
    if (config_create == 1 || config_terminate == 1) {
      for (const char* name : kRuleNames) cbfProcess->AddFilteredProcessByName(name, false);
    }
    if (config_create == 2 || config_terminate == 2) {
      cbfProcess->AddFilteredProcessByName("*.*", false);
    }
  } catch (...) {
    // The service carries on without process events (or without the remaining rules).
  }
}

void TProcess::DescribeIdentity(uint32_t pid, const std::string& image_path,
                                RProcessFields* f) {
  f->fqdn = facts_->GetFullyQualifiedDomainName();
  f->host_name = facts_->GetLocalHostName();
  f->integrity_level = facts_->GetProcessIntegrityLevel(static_cast<int32_t>(pid));
  // The user the kit captured with the event: the process may be gone already (and a read of it
  // now could see a later setuid). Else the system's answer about the live process.
  uint32_t captured = 0;
  if (cbfProcess && cbfProcess->GetProcessUserId(pid, captured)) {
    f->sid = facts_->GetUserSIDFromUserId(captured);
  }
  if (!f->sid.empty()) {
    f->user = facts_->GetUserNameFromSID(f->sid);
    f->uid = std::to_string(captured);
  } else {
    f->sid = facts_->GetProcessUserSID(pid);
    f->user = facts_->GetUserNameFromSID(f->sid);
    const uint32_t token = facts_->GetProcessUserToken(pid);
    f->uid = std::to_string(token);
    facts_->CloseProcessUserToken(token);
  }
  f->signer = facts_->GetFileSigner(image_path);
  f->signature_valid = SignatureValid(f->signer);
}

std::string TProcess::PathOrNothing(uint32_t pid) {
  try {
    return facts_->GetPathFromPID(pid);
  } catch (...) {
    return "";  // a process that cannot be opened: its image is unknown, its row still stored
  }
}

void TProcess::DescribeImage(uint32_t pid, const std::string& image_path, RProcessFields* f) {
  f->image_path = image_path;
  f->exe = ImageFileNamePart(image_path);
  f->current_working_directory = ImageFolderPart(image_path);
  oskel::RExecutedFile file;
  const bool file_known = cbfProcess && cbfProcess->GetProcessImageFile(pid, file);
  RImageHashes hashes;
  try {
    hashes = facts_->HashImage(pid, image_path, file_known ? &file : nullptr);
  } catch (...) {
    // An image that exists but cannot be read (a sharing violation, a file the sensor may not
    // read) still makes a row: the digests' failure values say it was not read.
    hashes = RImageHashes{"No hash", "", ""};
  }
  f->md5_hash = std::move(hashes.md5);
  f->pid = std::to_string(pid);
  f->sha1_hash = std::move(hashes.sha1);
  f->sha256_hash = std::move(hashes.sha256);
}

void TProcess::ProcessCreationEventHandler(TcbfCBProcess* Sender, uint32_t ProcessId,
                                           uint32_t ParentProcessId, uint32_t CreatingProcessId,
                                           uint32_t, const std::string&,
                                           const std::string& ImageFileName, bool,
                                           const std::string& CommandLine, int32_t&) {
  try {
    RProcessFields f;
    f.command_line = CommandLine;
    // The image the kit captured at the exec: by now the process may be gone, or run another
    // image (an exec right after this one), which the system would name instead.
    std::string image_path = ImageFileName;
    if (image_path.empty()) image_path = PathOrNothing(ProcessId);
    DescribeImage(ProcessId, image_path, &f);
    // The creator's image as the kit knew it when the process was created: the creator may have
    // ended, or run another image, since.
    if (Sender) f.parent_image_path = Sender->GetProcessName(CreatingProcessId);
    if (f.parent_image_path.empty()) f.parent_image_path = PathOrNothing(CreatingProcessId);
    f.parent_exe = ImageFileNamePart(f.parent_image_path);
    f.ppid = std::to_string(ParentProcessId);
    DescribeIdentity(ProcessId, image_path, &f);
    Save("Create", "Create Process", CreationFieldsText(f));
  } catch (...) {
    // The event is dropped silently.
  }
}

void TProcess::ProcessTerminationEventHandler(TcbfCBProcess*, uint32_t ProcessId,
                                              const std::string&, int32_t&) {
  try {
    RProcessFields f;
    DescribeImage(ProcessId, cbfProcess->GetProcessName(ProcessId), &f);
    DescribeIdentity(ProcessId, f.image_path, &f);
    Save("Terminate", "Terminate Process", TerminationFieldsText(f));
  } catch (...) {
    // The event is dropped silently.
  }
}

void TProcess::Save(const char* action, const char* name, const std::string& fields) {
  const std::string alert_time = oskel::FormatTimestamp(std::chrono::system_clock::now());
  const std::string data = oskel::json::AlertEnvelope(alert_time, "Process", action, fields);
  (void)store_.SaveLogs("Event", name, alert_time, data, "", "yes", 1);
}
