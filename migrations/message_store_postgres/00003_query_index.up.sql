CREATE INDEX IF NOT EXISTS i_query ON messages
  (contentTopic, pubsubTopic, storedAt, id);

UPDATE version SET version = 3 WHERE version = 2;
