-- Version 1: one row per remembered peer, its record as a protobuf message.
CREATE TABLE IF NOT EXISTS Peer(peerId BLOB PRIMARY KEY, storedInfo BLOB) WITHOUT ROWID;
