-- Version 8: the indexes that serve every store query in the order of its
-- page. A query reads its page in (timestamp, messageHash) order: with one
-- of these it reads one range per partition, the topics it names leading and
-- the time bounds and the cursor narrowing it, instead of walking a partition
-- in time order for a topic that few or no rows carry, or reading and sorting
-- every row of a common one. They lead with the columns of the single-column
-- topic indexes, which they replace.
CREATE INDEX IF NOT EXISTS idx_query_pubsubtopic_timestamp ON messages (pubsubTopic, timestamp, messageHash);

CREATE INDEX IF NOT EXISTS idx_query_contenttopic_timestamp ON messages (contentTopic, timestamp, messageHash);

CREATE INDEX IF NOT EXISTS idx_query_topics_timestamp ON messages (contentTopic, pubsubTopic, timestamp, messageHash);

DROP INDEX IF EXISTS idx_query_pubsubtopic;

DROP INDEX IF EXISTS idx_query_contenttopic;

-- How often each pair of topics occurs in a partition, which the columns' own
-- counts cannot tell: a content topic and a pubsub topic each common but never
-- together would be planned as common, the page read in time order with the
-- pair as a filter. The driver gives each partition it makes the same.
DO $$
DECLARE
    part record;
BEGIN
    FOR part IN SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_class p ON p.oid = i.inhparent WHERE p.relname = 'messages' LOOP
        EXECUTE format('CREATE STATISTICS IF NOT EXISTS %I (mcv) ON contentTopic, pubsubTopic FROM %I', part.relname || '_topics', part.relname);
    END LOOP;
END $$;

UPDATE version SET version = 8 WHERE version = 7;
