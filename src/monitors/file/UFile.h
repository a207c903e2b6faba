// The file monitor: file writes, reads, creations and deletions as pending events, and the file
// detail record the enrichment pass completes them with.
//
// Setup (selfDefenceAllDisk) starts the kit's file component and adds the rules that Config
// selects per operation: Filter 1 gives the six executable patterns, Filter 2 the all-files
// pattern, any other value nothing. Each accepted notification becomes one pending "Logs" row
// (full_data "no") whose fields object names the file and the originating process; the
// enrichment pass later merges GetFullData's record into it.
//
// Threads: the handlers run on the kit's threads and touch nothing of the monitor but cbfMonitor;
// GetFullData runs on the enrichment thread. No error leaves any of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filter/cbmonitor.h"
#include "service/clock.h"

class TDatabase;

class TCBFile {
 public:
  // Creates the kit component and attaches the four handlers. `clock` stamps the events (null:
  // the system clock). Never throws: a failure leaves the monitor inert.
  explicit TCBFile(TDatabase& store, std::shared_ptr<oskel::TClock> clock = nullptr);
  // Stops the component first: no handler runs once the monitor is gone.
  ~TCBFile();
  TCBFile(const TCBFile&) = delete;
  TCBFile& operator=(const TCBFile&) = delete;

  // Starts the filter (unless already active) and adds the rules Config selects, in the order
  // write, create, delete, read. The first failure ends it quietly: rules added before it stay.
  void selfDefenceAllDisk();

  // The detail record of a file: a JSON object of 21 string members (UFile_detail.cpp), or ""
  // after an error, which is logged as "error get full data: <message>". A file that exists but
  // cannot be read (no permission, a FIFO, a device) is such an error; a missing file is not.
  std::string GetFullData(const std::string& filename);

  // The kit's event handlers. They read FileName and Position only and never set ResultCode.
  void FilterNotifyWriteFile(TcbfCBMonitor* Sender, const std::string& FileName, int64_t Position,
                             int32_t BytesToWrite, int32_t Direction, int32_t BytesWritten,
                             int32_t Status, int32_t& ResultCode);
  void cbfFilterNotifyReadFile(TcbfCBMonitor* Sender, const std::string& FileName, int64_t Position,
                               int32_t BytesToRead, int32_t Direction, int32_t BytesRead,
                               int32_t Status, int32_t& ResultCode);
  void cbfFilterNotifyCreateFile(TcbfCBMonitor* Sender, const std::string& FileName,
                                 int32_t DesiredAccess, int32_t Attributes, int32_t ShareMode,
                                 int32_t Options, int32_t CreateDisposition, int32_t Status,
                                 int32_t& ResultCode);
  void cbfFilterNotifyDeleteFile(TcbfCBMonitor* Sender, const std::string& FileName,
                                 int32_t& ResultCode);

  // The monitor's kit component; null when it could not be created.
  std::unique_ptr<TcbfCBMonitor> cbfMonitor;

 private:
  // Builds the fields object and the envelope and stores one pending row. Throws on failure.
  void SaveFileEvent(const std::string& FileName, const char* name, const char* action);

  TDatabase& store_;
  std::shared_ptr<oskel::TClock> clock_;
};

extern TCBFile* mFile;
