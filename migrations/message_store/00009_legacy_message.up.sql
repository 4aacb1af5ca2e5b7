-- Version 9: the legacy archive's table "Message", keyed by the message hash,
-- with the digest ("id") and the time the node stored the message
-- ("storedAt"), its index "i_ts" on the stored-at time and "i_query" for the
-- legacy history queries.
--
-- A database without the table gets it. A table that has the nine columns
-- under another key (the version-7 key on pubsubTopic, id and storedAt) is
-- rebuilt in this layout with every row. The migration moves the rows this key
-- cannot hold (no hash) to a backup table before this script runs, and renames
-- a table lacking any of the nine columns aside, so the copy always finds them.
-- The new table is created under its own name, so its schema text is the one
-- the legacy driver writes.
CREATE TABLE IF NOT EXISTS Message ( pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload BLOB, version INTEGER NOT NULL, timestamp INTEGER NOT NULL, id BLOB, messageHash BLOB, storedAt INTEGER NOT NULL, meta BLOB, CONSTRAINT messageIndex PRIMARY KEY (messageHash)) WITHOUT ROWID;

ALTER TABLE Message RENAME TO Message_before_v9;

CREATE TABLE Message ( pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload BLOB, version INTEGER NOT NULL, timestamp INTEGER NOT NULL, id BLOB, messageHash BLOB, storedAt INTEGER NOT NULL, meta BLOB, CONSTRAINT messageIndex PRIMARY KEY (messageHash)) WITHOUT ROWID;

INSERT OR IGNORE INTO Message (pubsubTopic, contentTopic, payload, version, timestamp, id, messageHash, storedAt, meta)
  SELECT pubsubTopic, contentTopic, payload, version, timestamp, id, messageHash, storedAt, meta FROM Message_before_v9;

-- Drops the old table's indexes with it.
DROP TABLE Message_before_v9;

CREATE INDEX IF NOT EXISTS i_ts ON Message (storedAt);

CREATE INDEX IF NOT EXISTS i_query ON Message (contentTopic, pubsubTopic, storedAt, id);
