// The SQL the store runs. Values from outside are always bound parameters (?N); the literals in
// the WHERE clauses are constants, written out so the query planner can match them against the
// partial indexes of schema.cpp (a bound value would hide them from it).
#pragma once

namespace oskel::store {

inline constexpr int kPickLimit = 500;

inline constexpr char kInsertLogSql[] =
    "INSERT INTO Logs(\"type\",\"name\",\"log_time\",\"data\",\"time_sent\",\"full_data\","
    "\"level\") VALUES(?1,?2,?3,?4,?5,?6,?7)";

inline constexpr char kConfigSql[] =
    "SELECT Filter FROM Config WHERE Object=?1 AND Action=?2 LIMIT 1";

// Complete, unsent rows for the upload. Logged as it stands.
inline constexpr char kPickSql[] =
    "select rowid, type, name, log_time, data, time_sent, level from Logs "
    "where time_sent='' and full_data='yes' LIMIT 500";
inline constexpr char kStampSql[] = "UPDATE Logs SET time_sent=?1 WHERE rowid=?2";
inline constexpr char kReleaseSql[] = "UPDATE Logs SET time_sent='' WHERE rowid=?1";

// Pending rows for the enrichment pass, oldest first, after the last row the pass has read.
// Logged with its values.
inline constexpr char kPendingSql[] =
    "select rowid, data from Logs where full_data='no' and rowid>?1 order by rowid LIMIT ?2";
// A row is completed only while it is still pending: a second pass over the same row (or a row
// changed meanwhile) never merges a detail record twice.
inline constexpr char kCompleteSql[] =
    "UPDATE Logs SET data=?1, full_data='yes' WHERE rowid=?2 AND full_data='no'";

// A row the collector refused on its own: kept, never offered again, never aged out.
inline constexpr char kRefusedMark[] = "refused ";
inline constexpr char kSetAsideSql[] =
    "UPDATE Logs SET time_sent='refused ' || ?1 WHERE rowid=?2";

// Retention, a bounded number of rows per statement so the lock is never held long. Sent rows by
// the time of their pick ("refused ..." sorts after every time, so it is never aged out); complete
// unsent and pending rows oldest first.
inline constexpr char kDeleteSentBeforeSql[] =
    "DELETE FROM Logs WHERE rowid IN (SELECT rowid FROM Logs WHERE time_sent<>'' AND "
    "time_sent<?1 LIMIT ?2)";
inline constexpr char kDeleteOldestSentSql[] =
    "DELETE FROM Logs WHERE rowid IN (SELECT rowid FROM Logs WHERE time_sent<>'' AND "
    "time_sent NOT GLOB 'refused *' ORDER BY time_sent LIMIT ?1)";
inline constexpr char kDeleteOldestUnsentSql[] =
    "DELETE FROM Logs WHERE rowid IN (SELECT rowid FROM Logs WHERE time_sent='' AND "
    "full_data='yes' ORDER BY rowid LIMIT ?1)";
inline constexpr char kDeleteOldestPendingSql[] =
    "DELETE FROM Logs WHERE rowid IN (SELECT rowid FROM Logs WHERE full_data='no' ORDER BY rowid "
    "LIMIT ?1)";
inline constexpr char kDeleteOldestRefusedSql[] =
    "DELETE FROM Logs WHERE rowid IN (SELECT rowid FROM Logs WHERE time_sent<>'' AND "
    "time_sent GLOB 'refused *' ORDER BY rowid LIMIT ?1)";

// The backlog: unsent complete rows and the event time of the oldest.
inline constexpr char kOldestUnsentSql[] =
    "SELECT log_time FROM Logs WHERE time_sent='' AND full_data='yes' ORDER BY rowid LIMIT 1";
inline constexpr char kRefusedCountSql[] =
    "SELECT count(*) FROM Logs WHERE time_sent<>'' AND time_sent GLOB 'refused *'";

inline constexpr char kCountsSql[] =
    "SELECT (SELECT count(*) FROM Logs WHERE full_data='no'),"
    " (SELECT count(*) FROM Logs WHERE time_sent='' AND full_data='yes'),"
    " (SELECT count(*) FROM Logs WHERE time_sent<>'')";
inline constexpr char kConfigRowsSql[] = "SELECT Object, Action, Filter FROM Config";

}  // namespace oskel::store
