// The gallery store: one SQLite file of records with ids that ascend and are
// never reused, unique names, a shard size fixed at creation and the
// progress of the last de-duplication. docs/store.md gives the schema; every
// statement binds its values as parameters. This header gathers the store's
// parts; a caller that needs one of them may include it alone.
#pragma once

#include "gallery/store_format.h"       // the format version, the store row, the record checksum
#include "gallery/store_connection.h"   // an open store, its write transaction, the wait for other writers
#include "gallery/store_files.h"        // stores created, opened, added to, removed from
#include "gallery/store_records.h"      // the records read back
#include "gallery/store_check.h"        // store check and salvage
#include "gallery/store_backup.h"       // store backup
#include "gallery/store_journal.h"      // the dedupe journal and its holder
#include "gallery/store_writes.h"       // the server's writes of one record
#include "gallery/store_audit.h"        // the audit trail of the writes
