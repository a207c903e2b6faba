// The event store: the Logs and Config tables of the sensor's SQLite database.
//
// A row of Logs is pending (full_data "no", time_sent ""), complete (full_data "yes", time_sent
// ""), sent (time_sent holds the local time of the pick) or set aside (full_data "refused",
// time_sent "": the collector refused it on its own). Every value is bound as a parameter, so
// any bytes (quotes, backslashes, line breaks, NUL, non-ASCII) are stored exactly as given. All
// operations share one connection (TStoreConnection); each whole operation holds its lock, so
// operations never interleave. Event rows reach the table through one writer thread that commits
// them in groups (store/store_writer.h). The enrichment pass holds the lock only for its selects
// and its grouped write-backs, never while it reads files.
// No operation throws; failures are logged through oskel::Log as the operations say.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/clock.h"
#include "store/store_writer.h"
#include "tools/file_writers.h"
#include "tools/fs.h"
#include "tools/status.h"

struct sqlite3;
struct sqlite3_stmt;

// One event as handed to the upload.
struct RLog {
  std::string type_log;
  std::string name;
  std::string log_time;
  std::string data;
  std::string time_sent;  // as read before the pick: always ""
  int32_t level = 0;
  int64_t rowid = 0;  // the row, so a failed post can hand it back (TDatabase::ReleaseSent)
  // "<store id>-<rowid>", set by GetNewLogs: the same for every offer of this row, never given to
  // another row of this store, and the store id differs in every store made (schema.cpp, Meta).
  std::string event_id;
};
using TListLog = std::vector<RLog>;

// Which defaults a new database gets in Config.
enum class TConfigDefaults { Linux, Windows };

// What the file at the store's path is, against the files the connection has open.
enum class TStoreFileState {
  kOurs,      // the path names the open database and its write-ahead log
  kLogGone,   // the database is in place but its -wal or -shm file was deleted or replaced
  kReplaced,  // the path names another file, or nothing (renamed over, deleted)
  kDamaged,   // the file is in place but is no longer a SQLite database (overwritten)
};

// The one connection and its lock.
class TStoreConnection {
 public:
  // Opens the database at `path` (UTF-8). A missing file is created owner-only (before SQLite
  // opens it, so its -wal and -shm files get the same mode) with both tables, their indexes and
  // the default Config rows, after any -wal and -shm left without their database are removed; the
  // folder must exist. The three files must be regular files of this account (or root). An
  // existing database is used as it is: only the missing indexes are added, and WAL journal,
  // synchronous NORMAL and a busy timeout are set.
  // nullptr and one readable line in `status` when the file cannot be created or opened, is
  // read-only, is not SQLite, or lacks a table or column the store uses.
  static std::unique_ptr<TStoreConnection> Open(const std::string& path, TConfigDefaults defaults,
                                                oskel::Status* status);
  ~TStoreConnection();
  TStoreConnection(const TStoreConnection&) = delete;
  TStoreConnection& operator=(const TStoreConnection&) = delete;

  sqlite3* handle() { return db_; }
  // Held for each whole store operation, and by anyone who uses handle() or Statement().
  std::mutex& lock() { return lock_; }
  const std::string& path() const { return path_; }

  // The prepared statement for `sql`, prepared once and kept until the database is reopened;
  // nullptr (and the error in `status`) when SQLite cannot prepare it. Caller holds lock() and
  // wraps the statement in an oskel::store::TQuery for the operation.
  sqlite3_stmt* Statement(const char* sql, oskel::Status* status);

  // Store file watch (store_reopen.cpp). Caller holds lock() for each.
  // Compares the path (and its -wal and -shm) with the files open, by device and inode, and reads
  // the database header: a few stats and a 16-byte read.
  TStoreFileState Inspect();
  // Whether SQLite's quick check, on a connection of its own reading the file itself, finds the
  // database damaged (written over in place with a sound header, say). false when it cannot tell
  // within 300 ms (a large store). Takes no lock: call it without the connection's lock, so the
  // writer goes on meanwhile.
  bool ContentDamaged() const;
  // An operation's SQLite result: a damaged database (SQLITE_CORRUPT, SQLITE_NOTADB) is
  // remembered for the next Inspect.
  void NoteResult(int rc);
  // Closes the database and opens the file at path() again, so no row goes on into a file nobody
  // can see. kLogGone: the log is checkpointed into the database first, nothing is lost. kReplaced
  // and kDamaged: the unsent rows (pending, complete, set aside) are carried over through a
  // scratch file next to the database into the store opened at the path; a damaged file, or a
  // file at the path that cannot be opened as a store, is moved aside as <path>.corrupt-<time>
  // and a new store made. When no store can be made at the path (its folder cannot be had), the
  // database is copied into memory and carried over on a later call. Returns the one line that says
  // what happened, with the counts;
  // "" while the rows stay in memory because the folder still cannot be had.
  std::string Reopen(TStoreFileState why);
  // Counts Reopen calls; a rowid read before a reopen names nothing in the new store.
  std::uint64_t generation() const { return generation_; }

 private:
  TStoreConnection(sqlite3* db, std::string path, TConfigDefaults defaults)
      : db_(db), path_(std::move(path)), defaults_(defaults) {}
  // Opens and prepares the database at `path` into `*db` (nullptr after a failure).
  static oskel::Status OpenHandle(const std::string& path, TConfigDefaults defaults, sqlite3** db);
  // Records which files the database and its -wal and -shm are now.
  void RememberFiles();
  // Finalizes the statements and closes the database.
  void CloseHandle();
  // Closes the database keeping its -wal, then removes its -wal and -shm while they are its own.
  void CloseOld();
  // Copies the whole database into memory and goes on there (no folder for a store on disk).
  bool MoveIntoMemory(std::string* error);
  // Copies the unsent rows into the scratch file `to` (created anew); the error, "" when none.
  std::string CarryOut(const std::string& to, long long* rows);
  std::string CarryIn(const std::string& from, long long* rows);

  sqlite3* db_;
  std::string path_;
  TConfigDefaults defaults_;
  std::mutex lock_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  bool have_files_ = false;  // false while the rows live in memory
  oskel::RFileId db_file_, wal_file_, shm_file_;
  bool damaged_ = false;
  std::atomic<std::uint64_t> generation_{0};
};

struct TStoreCounts {
  int64_t pending = 0, complete = 0, sent = 0, set_aside = 0;
};

// The upload's backlog, for `oskel status`.
struct TBacklog {
  int64_t unsent = 0;   // complete rows not sent
  std::string oldest;   // log_time of the oldest of them; "" when none
  int64_t refused = 0;  // rows the collector refused on their own (set aside)
};

// What the store keeps: sent rows for `keep_sent` (zero: for ever), and at most `max_bytes` of
// rows (zero: no cap).
struct TRetention {
  std::chrono::seconds keep_sent{7 * 24 * 3600};
  uint64_t max_bytes = 1024ull << 20;
};
struct TRetentionReport {
  int64_t aged = 0;            // sent rows older than keep_sent, deleted
  int64_t capped_sent = 0;     // sent rows deleted for the cap
  int64_t capped_unsent = 0;   // complete unsent rows dropped for the cap
  int64_t capped_pending = 0;  // pending rows dropped for the cap
  int64_t capped_refused = 0;  // set-aside rows dropped for the cap
  uint64_t used_bytes = 0;     // the rows' pages after the pass
};
struct TConfigRow {
  std::string object, action;
  int32_t filter = 0;
};

// Builds the detail record of a file (TCBFile::GetFullData): a JSON object text, or "" on failure.
// Called by the enrichment pass outside every store lock, on the pass's thread.
using TDetailBuilder = std::function<std::string(const std::string& path)>;
// Whether a process still holds the file open for writing (tools/file_writers.h). Called by the
// enrichment pass before each record, outside every store lock, on the pass's threads.
using TWriterProbe = std::function<oskel::TFileWriters(const std::string& path)>;
// How long the pass waits for a file's writers to close it, from the first pass that found it
// open for writing.
inline constexpr std::chrono::minutes kDefaultWriterWait{10};

// How often the service has the store's content checked (TDatabase::CheckStore): the check reads
// the whole file for up to 300 ms of CPU, a backstop behind the errors every operation reports,
// so it runs seldom; the cheap look at the path runs on every tick with a pass.
inline constexpr std::chrono::minutes kContentCheckEvery{10};

class TDatabase {
 public:
  // `clock` gives the time of each pick; the system clock when null.
  TDatabase(TStoreConnection& conn, std::shared_ptr<oskel::TClock> clock);
  // Writes what SaveLogs has queued.
  ~TDatabase();
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  // Hands one row to the store's writer (store/store_writer.h) and returns: true once it is
  // queued. The writer commits many rows per transaction; a row it cannot write is counted
  // (WriterStats) and each run of such losses is logged as "N events lost: <why>".
  bool SaveLogs(const std::string& type_log, const std::string& name, const std::string& log_time,
                const std::string& data, const std::string& time_send, const std::string& full_data,
                int32_t level);
  // The Filter of the first matching Config row; 0 when none matches or the query fails
  // ("error query: ..." logged).
  int32_t GetConfig(const std::string& object_filter, const std::string& action);
  // Returns once every row handed to SaveLogs before the call is committed (or counted lost).
  // The reads below (GetNewLogs, the pass, Counts) flush first, so they see every row saved
  // before them.
  void Flush();
  oskel::store::RWriterStats WriterStats() const;

  // Picks up to 500 complete, unsent rows and stamps their time_sent with the clock's local time,
  // "yyyy-mm-dd hh:mm:ss", in one transaction: a row is in the list exactly when its stamp was
  // committed. Logs the statement, then "row effected: N"; on an error "error get new logs: ..."
  // and an empty list (nothing stamped). `before_commit`, when given, gets the rows about to be
  // stamped before the stamps are committed (the upload journals them there, so no stamped row is
  // ever without its journal); when it returns false nothing is stamped and the list is empty.
  TListLog GetNewLogs(const std::function<bool(const TListLog&)>& before_commit = nullptr);
  // Hands picked rows back after a failed post: clears time_sent of exactly these rows, all or
  // none. false (and "error release sent: ..." logged) when nothing was released.
  bool ReleaseSent(const TListLog& logs);

  // One enrichment pass (UDatabase_enrich.cpp): works through the pending rows, oldest first, in
  // selects of EnrichRows() rows (each logs its statement and "row effected: N"), until a select
  // returns fewer, the pass's time budget is spent or CancelPass is called. Records are built on
  // up to PassThreads() threads outside every store lock, and the rows are written back in
  // transactions of up to 100, each row only while it is still pending. A record that is not a
  // JSON object ("" after a failed build) completes the row with the fields it had, unless the pass
  // was cancelled meanwhile. A row whose file a process still holds open for writing (the writer
  // probe says kBusy) stays pending, so it is described once its last writer closes it; after
  // WriterWait() since a pass first found it so, it is described as it stands. Each pass that left
  // rows waiting, or described files still open, logs one line with both counts. A row whose
  // data is not an envelope, or whose fields have no file_path, stays pending; it is logged once
  // per TDatabase and skipped, so such rows never crowd out good ones. false ("error full
  // database: ..." logged) after a store error or without a detail builder.
  bool GetFullData();
  // Ends a running pass (a stop), or the next one at once when none runs: no record is begun
  // afterwards, and the records being built are not written, so their rows stay pending. Reads of
  // files those records wait on are ended by StopFileReads (tools/file_reads.h).
  void CancelPass() { cancel_pass_ = true; }
  // The members of JSONStr1 followed by those of JSONStr2; "" when either is not an object.
  static std::string AddJSONToAnother(const std::string& JSONStr1, const std::string& JSONStr2);

  void SetDetailBuilder(TDetailBuilder builder) { detail_builder_ = std::move(builder); }
  // The platform's probe (oskel::ProbeFileWriters) unless set; an empty probe, or a zero wait,
  // describes every file at once.
  void SetWriterProbe(TWriterProbe probe) { writer_probe_ = std::move(probe); }
  void SetWriterWait(std::chrono::milliseconds wait) { writer_wait_ = wait; }
  std::chrono::milliseconds WriterWait() const { return writer_wait_; }
  void SetEnrichRows(int rows) { enrich_rows_ = rows; }
  int EnrichRows() const { return enrich_rows_; }
  // Threads that build records (at least 1); how long one pass may run (zero: no limit).
  void SetPassLimits(int threads, std::chrono::milliseconds budget) {
    pass_threads_ = threads < 1 ? 1 : threads;
    pass_budget_ = budget;
  }
  int PassThreads() const { return pass_threads_; }

  // Sets a row the collector refused on its own aside: full_data becomes "refused" and time_sent
  // "", so it is kept, never picked again nor aged out, and no reader takes it for sent or
  // pending. false ("error set aside: ..." logged).
  bool SetAside(int64_t rowid);

  // Retention (UDatabase_retain.cpp), run by the enrichment worker after its pass: deletes sent
  // rows older than keep_sent, then, while the rows take more than max_bytes, the oldest sent
  // rows, then the oldest complete unsent ones, then pending and set-aside ones, measuring first
  // and taking only what brings the store under its cap (one row at a time near it). Each
  // statement deletes a bounded number of rows under the lock; a row the in-flight source names is
  // never deleted. A pass that deleted anything logs one line with the counts ("retention: aged
  // out N sent events (keep_sent ...); dropped M events over the cap ..."). Free pages go back to
  // the file system (incremental vacuum where the database has it) and the write-ahead log is
  // truncated. Never throws; errors are logged.
  TRetentionReport Retain();
  void SetRetention(TRetention retention) { retention_ = retention; }
  // The row ids an upload has stamped and not yet settled (posted and answered, or handed back):
  // retention never deletes them. Called under the connection's lock, from the retention's thread;
  // it must not use the store.
  void SetInFlightRows(std::function<std::vector<int64_t>()> rows) { in_flight_ = std::move(rows); }

  // Checks that the store's path still names the open database (TStoreConnection::Inspect) and,
  // `with_content`, that its content is sound (ContentDamaged, at most 300 ms, without the
  // connection's lock), and puts a store back at the path when not (TStoreConnection::Reopen: a
  // damaged file is moved aside, its readable unsent rows carried over), logging one line. Rows
  // still queued for the writer go to the new store. true when nothing was wrong. The service
  // calls it on every tick that runs a pass, with the content check every kContentCheckEvery.
  bool CheckStore(bool with_content = true);

  // For `oskel status`. Pending counts every row still waiting for the pass.
  oskel::Status Backlog(TBacklog* out);
  oskel::Status Counts(TStoreCounts* out);
  oskel::Status ConfigRows(std::vector<TConfigRow>* out);

  TStoreConnection& connection() { return conn_; }

 private:
  struct RPending {
    int64_t rowid;
    std::string data;
  };
  struct RPass;
  // Reads the next pending rows after `pass`'s cursor into its queue. false on a store error.
  bool ReadPending(RPass& pass, std::string* error);
  // Takes the pass's next row, reading more when its queue is empty; false when the pass is over.
  bool NextPending(RPass& pass, RPending* row);
  // Writes back completed rows in one transaction, each only while still pending; an error when
  // the store was reopened since `generation` (the rowids are another store's).
  oskel::Status WriteBack(const std::vector<std::pair<int64_t, std::string>>& rows,
                          std::uint64_t generation);
  void RunPassWorker(RPass& pass);
  // The row's new data, or "" when the row must stay pending (and why, in `reason`; "" while
  // its file's writer is waited for).
  std::string EnrichRow(RPass& pass, const RPending& row, std::string* reason);
  // Whether `rowid`, whose file is open for writing, is to wait for its writer still: false once
  // it has waited WriterWait() since a pass first found it so.
  bool WaitsForWriter(RPass& pass, int64_t rowid);
  // Forgets the waits of rows no longer waiting (after a pass that saw every pending row).
  void ForgetOldWaits(const RPass& pass);
  // Logs `reason` for `rowid` unless this row was reported before.
  void ReportBadRow(int64_t rowid, const std::string& reason);

  TStoreConnection& conn_;
  std::shared_ptr<oskel::TClock> clock_;
  TDetailBuilder detail_builder_;
  int enrich_rows_ = 500;
  int pass_threads_ = 2;
  std::chrono::milliseconds pass_budget_{0};
  std::atomic<bool> cancel_pass_{false};
  std::unique_ptr<oskel::store::TStoreWriter> writer_;
  TRetention retention_;
  struct RTaken {
    int64_t rows = 0;   // deleted
    int64_t bytes = 0;  // their size as the choice counted it
  };
  // Deletes sent rows stamped before `before`, at most a chunk, none in flight; the count deleted.
  int64_t DeleteAged(const std::string& before, std::string* error);
  // In one hold of the lock: the next rows `select` offers (none in flight), at least one and
  // while their sizes add up to less than `bytes`, deleted.
  RTaken TakeRows(const char* select, int64_t bytes, std::string* error);
  // The in-flight rows as a JSON array, for the statements' json_each. Caller holds the lock.
  std::string InFlightJson();
  uint64_t UsedBytes(std::string* error);
  std::function<std::vector<int64_t>()> in_flight_;
  TWriterProbe writer_probe_{oskel::ProbeFileWriters};
  std::chrono::milliseconds writer_wait_{kDefaultWriterWait};
  std::mutex reported_lock_;  // guards the three below
  std::unordered_set<int64_t> reported_rows_;  // bad pending rows already logged
  // Rows waiting for their file's writer, and when a pass first found the file open for writing.
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> waiting_since_;
  std::uint64_t reported_generation_ = 0;  // the store generation these rowids belong to
};

// The store object of the service; set by the start handler.
extern TDatabase* mDatabase;
