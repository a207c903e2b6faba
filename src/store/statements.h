// The SQL the store runs. Values from outside are always bound parameters (?N); the literals in
// the WHERE clauses are constants, written out so the query planner can match them against the
// partial indexes of schema.cpp (a bound value would hide them from it).
#pragma once

#include <string>

namespace oskel::store {

inline constexpr int kPickLimit = 500;

inline constexpr char kInsertLogSql[] =
    "INSERT INTO Logs(\"type\",\"name\",\"log_time\",\"data\",\"time_sent\",\"full_data\","
    "\"level\") VALUES(?1,?2,?3,?4,?5,?6,?7)";

inline constexpr char kConfigSql[] =
    "SELECT Filter FROM Config WHERE Object=?1 AND Action=?2 LIMIT 1";

// Complete, unsent rows for the upload, at most kPickLimit. The log names the pick as peers know
// it, PickLogText(): the same rows, said in the store's own words.
inline constexpr char kPickLogHead[] =
    "select * from Logs where time_sent=\"\" and full_data=\"yes\" LIMIT ";
inline constexpr char kPickSql[] =
    "select rowid, type, name, log_time, data, time_sent, level from Logs "
    "where time_sent='' and full_data='yes' LIMIT 500";
// The store id (schema.cpp, table Meta) that names the picked rows' events: SQLite's random source
// (the system's) gives the bits. The insert is a no-op where the row exists.
inline constexpr char kEnsureStoreIdSql[] =
    "INSERT OR IGNORE INTO Meta(\"key\", \"value\") VALUES('store_id', lower(hex(randomblob(16))))";
inline constexpr char kStoreIdSql[] = "SELECT \"value\" FROM Meta WHERE \"key\"='store_id'";
inline std::string PickLogText() { return kPickLogHead + std::to_string(kPickLimit); }
inline constexpr char kStampSql[] = "UPDATE Logs SET time_sent=?1 WHERE rowid=?2";
inline constexpr char kReleaseSql[] = "UPDATE Logs SET time_sent='' WHERE rowid=?1";

// Pending rows for the enrichment pass, oldest first, after the last row the pass has read.
// Logged as kPendingLogText followed by the select's row limit: each select of a pass reads the
// next pending rows, so the logged text holds for every one of them.
inline constexpr char kPendingLogText[] = "select * from Logs where full_data=\"no\" LIMIT ";
inline constexpr char kPendingSql[] =
    "select rowid, data from Logs where full_data='no' and rowid>?1 order by rowid LIMIT ?2";
// A row is completed only while it is still pending: a second pass over the same row (or a row
// changed meanwhile) never merges a detail record twice.
inline constexpr char kCompleteSql[] =
    "UPDATE Logs SET data=?1, full_data='yes' WHERE rowid=?2 AND full_data='no'";

// A row the collector refused on its own is set aside: full_data "refused", time_sent "". Kept,
// never offered again (the pick wants full_data 'yes'), never taken for pending (full_data 'no')
// nor for sent (time_sent holds a time only once a row is picked), so a reader of either column
// never meets a value it does not expect there. Rows an earlier version set aside with
// time_sent "refused <time>" are moved to this form when the store is opened.
inline constexpr char kSetAsideSql[] =
    "UPDATE Logs SET time_sent='', full_data='refused' WHERE rowid=?1";
inline constexpr char kOldSetAsideExistSql[] =
    "SELECT EXISTS(SELECT 1 FROM Logs WHERE time_sent<>'' AND time_sent GLOB 'refused *')";
inline constexpr char kOldSetAsideMoveSql[] =
    "UPDATE Logs SET time_sent='', full_data='refused' "
    "WHERE time_sent<>'' AND time_sent GLOB 'refused *'";

// Retention. The newest row is never deleted: SQLite gives a new row the largest rowid plus one,
// so deleting the newest would hand its rowid, and with it its event id, to the next event. ?1 is
// a JSON array of the row ids an upload has in flight (they are never deleted), the last
// parameter how many rows a statement takes. The candidates of each kind in the order
// they go, with their size, for the cap; the delete of chosen row ids (a JSON array) for it.
// Sent rows older than keep_sent (?2: the time before which), a bounded number per statement.
inline constexpr char kDeleteSentBeforeSql[] =
    "DELETE FROM Logs WHERE rowid IN (SELECT rowid FROM Logs WHERE time_sent<>'' AND "
    "time_sent<?2 AND rowid NOT IN (SELECT value FROM json_each(?1)) AND "
    "rowid<(SELECT max(rowid) FROM Logs) LIMIT ?3)";
// Over the cap, what matters least goes first: sent rows by the time of their pick, then complete
// unsent rows, pending rows and set-aside rows, oldest first.
inline constexpr char kOldestSentSql[] =
    "SELECT rowid, length(CAST(data AS BLOB)) FROM Logs WHERE time_sent<>'' AND "
    "rowid NOT IN (SELECT value FROM json_each(?1)) AND rowid<(SELECT max(rowid) FROM Logs) "
    "ORDER BY time_sent, rowid LIMIT ?2";
inline constexpr char kOldestUnsentSql[] =
    "SELECT rowid, length(CAST(data AS BLOB)) FROM Logs WHERE time_sent='' AND full_data='yes' "
    "AND rowid NOT IN (SELECT value FROM json_each(?1)) AND rowid<(SELECT max(rowid) FROM Logs) "
    "ORDER BY rowid LIMIT ?2";
inline constexpr char kOldestPendingSql[] =
    "SELECT rowid, length(CAST(data AS BLOB)) FROM Logs WHERE full_data='no' AND "
    "rowid NOT IN (SELECT value FROM json_each(?1)) AND rowid<(SELECT max(rowid) FROM Logs) "
    "ORDER BY rowid LIMIT ?2";
inline constexpr char kOldestSetAsideSql[] =
    "SELECT rowid, length(CAST(data AS BLOB)) FROM Logs WHERE full_data='refused' AND "
    "rowid NOT IN (SELECT value FROM json_each(?1)) AND rowid<(SELECT max(rowid) FROM Logs) "
    "ORDER BY rowid LIMIT ?2";
inline constexpr char kDeleteRowsSql[] =
    "DELETE FROM Logs WHERE rowid IN (SELECT value FROM json_each(?1))";

// The backlog: unsent complete rows and the event time of the oldest.
inline constexpr char kOldestUnsentTimeSql[] =
    "SELECT log_time FROM Logs WHERE time_sent='' AND full_data='yes' ORDER BY rowid LIMIT 1";

// Pending, complete unsent, sent, set aside.
inline constexpr char kCountsSql[] =
    "SELECT (SELECT count(*) FROM Logs WHERE full_data='no'),"
    " (SELECT count(*) FROM Logs WHERE time_sent='' AND full_data='yes'),"
    " (SELECT count(*) FROM Logs WHERE time_sent<>''),"
    " (SELECT count(*) FROM Logs WHERE full_data='refused')";
inline constexpr char kConfigRowsSql[] = "SELECT Object, Action, Filter FROM Config";

}  // namespace oskel::store
