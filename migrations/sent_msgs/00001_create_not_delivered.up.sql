-- Version 1: one row per sent message whose delivery could not be confirmed,
-- kept under its message hash with the time it was stored.
CREATE TABLE IF NOT EXISTS NotDelivered(messageHash BLOB PRIMARY KEY, pubsubTopic BLOB, message BLOB, storedAt INTEGER) WITHOUT ROWID;
