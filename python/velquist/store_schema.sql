-- The gallery store's schema (docs/store.md), written once: the store's
-- library embeds this file when it is built (gallery/embed_schema.cmake);
-- the Python package reads the header's two numbers (velquist/_schema.py).
-- Each part below, from its "-- part: NAME" line to the next, runs as one
-- script; lines that begin with "--" are not part of any statement.

-- part: header
-- A store's header, set first when it is created: the application id
-- 0x56515354 ("VQST") and the format version written (version 1 is read and
-- upgraded by the first write).
PRAGMA application_id = 1448170324;
PRAGMA user_version = 2;

-- part: tables
-- Format version 2, created in one transaction after the header.
CREATE TABLE store (
    format_version  INTEGER NOT NULL,
    shard_size      INTEGER NOT NULL CHECK (shard_size BETWEEN 1 AND 100000),
    created         TEXT NOT NULL,
    generation      INTEGER NOT NULL,
    deduped_through INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE records (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    name         TEXT NOT NULL UNIQUE,
    record       BLOB NOT NULL CHECK (length(record) = 512),
    source       TEXT NOT NULL,
    source_index INTEGER NOT NULL,
    added        TEXT NOT NULL,
    checksum     INTEGER NOT NULL
);
CREATE TABLE dedupe_run (
    run        INTEGER PRIMARY KEY CHECK (run = 1),
    level      INTEGER NOT NULL,
    generation INTEGER NOT NULL,
    started    TEXT NOT NULL,
    finished   TEXT,
    kind       TEXT NOT NULL DEFAULT 'full' CHECK (kind IN ('full', 'new', 'new-both-ways')),
    new_after  INTEGER NOT NULL DEFAULT 0,
    last_id    INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE dedupe_probe (
    probe_id INTEGER PRIMARY KEY,
    limited  TEXT NOT NULL
);
CREATE TABLE dedupe_match (
    probe_id INTEGER NOT NULL,
    found_id INTEGER NOT NULL,
    PRIMARY KEY (probe_id, found_id)
) WITHOUT ROWID;
CREATE TABLE dedupe_lock (
    lock    INTEGER PRIMARY KEY CHECK (lock = 1),
    host    TEXT NOT NULL,
    pid     INTEGER NOT NULL,
    started TEXT NOT NULL
);

-- part: upgrade_tables
-- Version 1 to 2, inside the writer's transaction: the new columns of store
-- and dedupe_run, the lock table, and records_v2, which the writer fills
-- from records with a checksum for each (NOT NULL without a default cannot
-- be added in place).
ALTER TABLE store ADD COLUMN deduped_through INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dedupe_run ADD COLUMN kind TEXT NOT NULL DEFAULT 'full' CHECK (kind IN ('full', 'new', 'new-both-ways'));
ALTER TABLE dedupe_run ADD COLUMN new_after INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dedupe_run ADD COLUMN last_id INTEGER NOT NULL DEFAULT 0;
CREATE TABLE dedupe_lock (
    lock    INTEGER PRIMARY KEY CHECK (lock = 1),
    host    TEXT NOT NULL,
    pid     INTEGER NOT NULL,
    started TEXT NOT NULL
);
CREATE TABLE records_v2 (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    name         TEXT NOT NULL UNIQUE,
    record       BLOB NOT NULL CHECK (length(record) = 512),
    source       TEXT NOT NULL,
    source_index INTEGER NOT NULL,
    added        TEXT NOT NULL,
    checksum     INTEGER NOT NULL
);

-- part: upgrade_swap
-- Once records_v2 is filled: it takes the place of records. The writer then
-- puts the id sequence it read before back, so that no id is given twice.
DROP TABLE records;
ALTER TABLE records_v2 RENAME TO records;
DELETE FROM sqlite_sequence WHERE name = 'records';

-- part: upgrade_mark
-- A finished run of the unchanged store covered every record it holds. The
-- writer then sets the format version of the header, in user_version and in
-- the store row.
UPDATE store SET deduped_through = (SELECT coalesce(max(id), 0) FROM records) WHERE EXISTS (SELECT 1 FROM dedupe_run WHERE finished IS NOT NULL AND dedupe_run.generation = store.generation);

-- part: audit
-- The audit trail: a row for every record added or removed and every write
-- refused inside the store's write transaction, written in that
-- transaction. Made with the store; a store made before it gets it from its
-- first write that keeps a row (the format version stays 2).
CREATE TABLE IF NOT EXISTS audit (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT,
    time       TEXT NOT NULL,
    actor      TEXT NOT NULL CHECK (actor IN ('program', 'python', 'server')),
    client     TEXT NOT NULL,
    os_user    TEXT NOT NULL,
    action     TEXT NOT NULL,
    name       TEXT,
    record_id  INTEGER,
    outcome    TEXT NOT NULL,
    generation INTEGER NOT NULL
);
