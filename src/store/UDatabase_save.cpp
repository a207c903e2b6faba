// SaveLogs: every monitor thread's rows go to the one writer (store/store_writer.h).
#include <exception>

#include "store/UDatabase.h"
#include "tools/log.h"

// SaveLogs only builds the row and queues it on the writer, so true means queued, not yet stored;
// a throw while building or pushing loses this one event and logs it.
bool TDatabase::SaveLogs(const std::string& type_log, const std::string& name,
                         const std::string& log_time, const std::string& data,
                         const std::string& time_send, const std::string& full_data,
                         int32_t level) {
  try {
    oskel::store::RLogRow row{{type_log, name, log_time, data, time_send, full_data}, level};
    writer_->Push(std::move(row));
    return true;
  } catch (const std::exception& e) {
    oskel::Log("1 events lost: " + std::string(e.what()));
    return false;
  }
}

// Retain and Backlog call this first, so they see the rows pushed before them.
void TDatabase::Flush() { writer_->Flush(); }

oskel::store::RWriterStats TDatabase::WriterStats() const { return writer_->Stats(); }
