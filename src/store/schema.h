// The shape of the sensor's database: the Logs and Config tables, the default Config rows of a new
// database and the partial indexes that keep the pick and the pass fast on millions of rows.
#pragma once

#include <string>
#include <vector>

#include "store/UDatabase.h"
#include "tools/status.h"

struct sqlite3;

namespace oskel::store {

// The Config rows a new database starts with.
std::vector<TConfigRow> DefaultConfig(TConfigDefaults defaults);

// Makes the freshly opened database `db` (at `path`, named in messages) ready for the store:
// - a database with no schema at all (a file just created, or left empty by a crash before its
//   first commit) gets both tables and the default Config rows;
// - any other database must already have both tables with the columns the store uses, and is used
//   as it is; otherwise one readable line such as "<path> is not an Oskel database: no table Logs";
// - WAL journal, synchronous NORMAL, and the partial indexes added when missing.
// A file that is not SQLite at all fails before anything is written to it.
Status PrepareDatabase(sqlite3* db, const std::string& path, TConfigDefaults defaults);

}  // namespace oskel::store
