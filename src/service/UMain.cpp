#include "service/UMain.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "inventory/UComputer.h"
#include "monitors/component_end.h"
#include "monitors/file/UFile.h"
#include "monitors/process/UProcess.h"
#include "monitors/registry/URegistry.h"
#include "tools/Utools.h"
#include "tools/file_reads.h"
#include "tools/fs.h"
#include "tools/localtime.h"
#include "tools/log.h"

TOskel_Travune* Oskel_Travune = nullptr;

namespace {
constexpr int kTagWrap = 1440;
constexpr long kPauseBeforePassMs = 1000;
// A stop is seen within this much of the pause.
constexpr long kPauseSliceMs = 50;
}  // namespace

TOskel_Travune::TOskel_Travune(TServiceSettings settings, std::shared_ptr<oskel::TClock> clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {
  TRestSettings rest;
  rest.connect_timeout_ms = settings_.connect_timeout_ms;
  rest.read_timeout_ms = settings_.read_timeout_ms;
  rest.client_cert = settings_.upload_client_cert;
  rest.client_key = settings_.upload_client_key;
  rest.ca_file = settings_.upload_ca_file;
  rest.client_cert_thumbprint = settings_.upload_client_cert_thumbprint;
  rest.gzip = settings_.upload_gzip;
  rest_ = std::make_unique<TRestAPI>(rest);
  // The upload's schedule: every fourth tick, the first on one of ticks 4 to 7 drawn at random
  // (after the first pass, as before), so that sensors started together do not post together.
  schedule_ = TUploadSchedule(clock_->RandomFraction());
  oskel::SetFileReadCap(static_cast<uint64_t>(settings_.hash_max_mb) << 20);
  oskel::ResumeFileReads();
}

void TOskel_Travune::Stop() {
  stopping_ = true;
  // The pass first: a record whose read the stop cuts short must find the pass cancelled.
  if (FDQuery1) FDQuery1->CancelPass();
  oskel::StopFileReads();
  if (rest_) rest_->Abort();
}

TOskel_Travune::~TOskel_Travune() {
  // A running pass builds records through the file monitor: let it end first. Then the
  // monitors, whose destructors stop the kit components, so no handler runs afterwards.
  if (FDQuery1) FDQuery1->CancelPass();
  worker_.Wait();
  // The sources stop first, the components still active: what they took from the system is
  // handed to the monitors or counted, and their final counts are read before the monitors go.
  if (file_ && file_->cbfMonitor) oskel::monitors::StopQuietly(*file_->cbfMonitor);
  if (process_ && process_->cbfProcess) oskel::monitors::StopQuietly(*process_->cbfProcess);
  const uint64_t kernel_lost = KernelLost();
  registry_.reset();
  file_.reset();
  process_.reset();
  mRegistry = nullptr;
  mProcess = nullptr;
  mFile = nullptr;
  mDatabase = nullptr;
  mComputer = nullptr;
  mtools = nullptr;
  if (started_ && FDQuery1) {
    // Every event the monitors handed over is committed or counted lost by now.
    FDQuery1->Flush();
    const oskel::store::RWriterStats w = FDQuery1->WriterStats();
    oskel::Log("stopped: " + std::to_string(w.stored) + " events stored since start, " +
               std::to_string(w.lost) + " lost by the store, " + std::to_string(kernel_lost) +
               " lost by the kernel sources, " + std::to_string(capped_) +
               " dropped for the store's cap");
  }
  FDQuery1.reset();
  FDConnection1.reset();
}

oskel::Status TOskel_Travune::Open(TConfigDefaults defaults) {
  oskel::Status status;
  FDConnection1 = TStoreConnection::Open(settings_.db, defaults, &status);
  if (!FDConnection1) return status;
  FDQuery1 = std::make_unique<TDatabase>(*FDConnection1, clock_);
  FDQuery1->SetRetention(TRetention{std::chrono::seconds(settings_.keep_sent_s),
                                    static_cast<uint64_t>(settings_.max_db_mb) << 20});
  MakeUploader();
  FDQuery1->SetEnrichRows(settings_.enrich_rows);
  FDQuery1->SetPassLimits(settings_.enrich_threads,
                          std::chrono::milliseconds(EnrichBudgetMs(settings_)));
  return oskel::Status::Ok();
}

void TOskel_Travune::MakeUploader() {
  if (!FDQuery1) return;
  TUploadOptions options;
  options.batches = settings_.upload_batches;
  options.budget = std::chrono::milliseconds(UploadBudgetMs(settings_));
  options.journal = settings_.db + "-posting";
  options.retry_after = std::chrono::milliseconds(settings_.tick_ms * 4);
  options.event_id = settings_.upload_event_id;
  uploader_ = std::make_unique<TUploader>(*FDQuery1, *rest_, *clock_, options);
  // Retention runs on the pass's thread while an upload may be posting: it leaves its rows alone.
  TUploader* uploader = uploader_.get();
  FDQuery1->SetInFlightRows([uploader] { return uploader->InFlightRows(); });
}

void TOskel_Travune::SetRestAPI(std::unique_ptr<TRestAPI> rest) {
  rest_ = std::move(rest);
  MakeUploader();
}

std::string TOskel_Travune::StatusText() {
  std::string text = "as of: " + oskel::FormatTimestamp(clock_->Now()) + "\n";
  if (uploader_) {
    const TUploadStatus& u = uploader_->Status();
    text += "last upload: " + (u.last_time.empty() ? std::string("none yet") : u.last_time) + ", " +
            std::to_string(u.last_sent) + " events, " + u.last_result + "\n";
    text += "delivered since start: " + std::to_string(u.delivered) +
            " (set aside as refused: " + std::to_string(u.refused) + ")\n";
    if (u.credentials_refused != 0) {
      text += "collector: refuses the sensor's credentials (" + u.credentials_refusal + ")\n";
    }
  }
  if (FDQuery1) {
    const oskel::store::RWriterStats w = FDQuery1->WriterStats();
    text += "events stored since start: " + std::to_string(w.stored) +
            ", lost (the store could not write them): " + std::to_string(w.lost) + "\n";
    text += "events dropped by the store's cap since start: " + std::to_string(capped_) + "\n";
  }
  if (process_ && process_->cbfProcess) {
    const std::string source = process_->cbfProcess->SourceDescription();
    if (!source.empty()) text += "process source: " + source + "\n";
  }
  text += "kernel events lost since start: " + std::to_string(KernelLost()) + "\n";
  return text;
}

uint64_t TOskel_Travune::KernelLost() const {
  uint64_t kernel = 0;
  if (file_ && file_->cbfMonitor) {
    const RFileSourceStats f = file_->cbfMonitor->SourceStats();
    kernel += f.Overflows + f.Dropped;
  }
  if (process_ && process_->cbfProcess) {
    const RProcessSourceStats p = process_->cbfProcess->SourceStats();
    kernel += p.Lost + p.Dropped;
  }
  return kernel;
}

void TOskel_Travune::ServiceStart(bool with_inventory, bool owns_journal) {
  if (!FDQuery1) return;
  try {
    tools_ = std::make_unique<Ttools>();
    mtools = tools_.get();
    computer_ = std::make_unique<TComputer>(settings_.collector);
    mComputer = computer_.get();
    process_ = std::make_unique<TProcess>(*FDQuery1);
    mProcess = process_.get();
    file_ = std::make_unique<TCBFile>(*FDQuery1);
    mFile = file_.get();
    registry_ = std::make_unique<TRegistry>(*FDQuery1);
    mRegistry = registry_.get();
    mDatabase = FDQuery1.get();
    // A sensor killed during a post left that batch's rows stamped: they are offered again. Not
    // in Open: `oskel status` opens the store while the sensor may be posting.
    if (owns_journal) uploader_->Recover();
    TCBFile* file = file_.get();
    FDQuery1->SetDetailBuilder([file](const std::string& path) { return file->GetFullData(path); });
    started_ = true;  // the tick may run from here on

    process_->startfilter();
    registry_->startfilter();
    file_->selfDefenceAllDisk();
    if (with_inventory) computer_->getFullInfo();
  } catch (...) {
    // An error ends the start quietly; what was created stays, the service still runs.
  }
}

void TOskel_Travune::Timer1Timer() {
  try {
    RunTick();
  } catch (const std::exception& e) {
    oskel::Log(std::string("error in time: ") + e.what());
  } catch (...) {
    oskel::Log("error in time: unknown error");
  }
}

void TOskel_Travune::RunTick() {
  last_tick_ = TTickReport{};
  Tag = (Tag + 1) % kTagWrap;
  last_tick_.tag = Tag;
  if (!started_) return;  // no tick uses objects the start handler has not created yet
  if (Tag % 2 == 0) {
    // Before the pass and the upload use it: the path must still name the open database; its
    // content is read through now and then.
    const oskel::SteadyPoint now = clock_->Monotonic();
    const bool content = !content_checked_ || now - *content_checked_ >= kContentCheckEvery;
    if (content) content_checked_ = now;
    (void)FDQuery1->CheckStore(content);
    for (long left = kPauseBeforePassMs; left > 0 && !stopping_; left -= kPauseSliceMs) {
      clock_->SleepMs(std::min(left, kPauseSliceMs));
    }
    if (stopping_) return;
    last_tick_.enrich_started = worker_.Start(*FDQuery1, [this](const TRetentionReport& r) {
      capped_ += r.capped_unsent + r.capped_pending + r.capped_refused;
    });
  }
  // On its schedule, and in between while a step left a backlog behind or a failed step's wait
  // has run out (both keep the schedule for a host that keeps up).
  last_tick_.upload_due = schedule_.Due(Tag, uploader_->RetryDue());
  if (last_tick_.upload_due && !stopping_) {
    RefreshToken();
    // Also when only the IP is missing: a fallback MAC with no IP would otherwise stop every
    // upload until the next start.
    const TComInfo& known = computer_->mComInfo;
    if (known.realMAC.empty() || known.realIP.empty()) computer_->getIpMac();
    const TComInfo& host = computer_->mComInfo;
    if (!host.realIP.empty() && !host.realMAC.empty()) {
      last_tick_.upload_ran = true;
      last_tick_.upload = uploader_->Run(host, settings_.collector);
    }
    schedule_.Ran(last_tick_.upload);
    oskel::Status st = oskel::ReplaceOwnFile(StatusFilePath(settings_.db), StatusText());
    if (!st.ok()) oskel::Log("error status file: " + st.message());
  }
}

void TOskel_Travune::RefreshToken() {
  if (settings_.upload_token_file.empty()) return;
  // Read again before each upload: a token replaced in its file is used from the next upload on.
  std::string token;
  const oskel::Status st = ReadUploadToken(settings_.upload_token_file, &token);
  if (st.ok()) {
    token_error_.clear();
    rest_->SetBearerToken(std::move(token));
    return;
  }
  // The token read last stays in use; the reason is said once, not at every upload.
  if (st.message() != token_error_) oskel::Log(st.message() + "; the token read before is kept");
  token_error_ = st.message();
}
