// The open sequence of harness.db, shared by the harness store and the operation journal store:
// parent folder, open, probe, busy timeout, migrations — each failure with its coded text.
#pragma once

#include <string>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace harness {

// 1. creates the parent folders (failure ignored), the last one 0700, and the file 0600 so that
//    SQLite makes its -wal and -shm files 0600 too; folder and files of ours left wider by an
//    older build lose the rights of group and others; 2. opens the file
//    ("DB_INIT_ERROR: Failed to open SQLite database at '{path}': {cause}", also when the file
//    is not a database, found by a probe right after opening); 3. busy timeout 2 s
//    ("DB_INIT_ERROR: Failed to set busy timeout: {}"); 4. the migration ladder
//    ("MIGRATION_ERROR: Failed to run harness schema migrations: {}").
Result<sqlite::Connection> open_harness_database(const std::string& path);

}  // namespace harness
