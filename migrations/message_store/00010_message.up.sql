-- Version 10: table "Message" keyed by the message hash alone, with the index
-- "i_ts" on the sender's timestamp.
--
-- A database without the table gets it. A table that has the seven columns
-- under another layout (the older archive's rows, keyed by hash with the
-- receiver's time and the digest beside them) is rebuilt in this layout with
-- every row. The archive's migration renames a table lacking any of the seven
-- columns aside before this script runs, so the copy below always finds them.
-- The new table is created under its own name, so its schema text is the one
-- the driver writes.
CREATE TABLE IF NOT EXISTS Message ( messageHash BLOB NOT NULL PRIMARY KEY, pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload BLOB, version INTEGER NOT NULL, timestamp INTEGER NOT NULL, meta BLOB) WITHOUT ROWID;

ALTER TABLE Message RENAME TO Message_before_v10;

CREATE TABLE Message ( messageHash BLOB NOT NULL PRIMARY KEY, pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload BLOB, version INTEGER NOT NULL, timestamp INTEGER NOT NULL, meta BLOB) WITHOUT ROWID;

INSERT OR IGNORE INTO Message (messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta)
  SELECT messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta FROM Message_before_v10;

-- Drops the old table's indexes with it ("i_ts" on the receiver's time among them).
DROP TABLE Message_before_v10;

CREATE INDEX IF NOT EXISTS i_ts ON Message (timestamp);
