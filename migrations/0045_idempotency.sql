-- Idempotency records: the kept outcome of a submission per establishment, scope and
-- key. Only the SHA-256 hash of the client's key is stored, never the key itself.
-- A 'done' row holds the answer to replay; an 'unknown' row (the first attempt may
-- have written before failing) holds no status and no body.
CREATE TABLE idempotency_keys (
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    scope            TEXT NOT NULL CHECK (length(scope) BETWEEN 1 AND 40),
    key_hash         TEXT NOT NULL CHECK (length(key_hash) = 64),
    request_hash     TEXT NOT NULL CHECK (length(request_hash) = 64),
    outcome          TEXT NOT NULL CHECK (outcome IN ('done', 'unknown')),
    status           INTEGER CHECK (status IS NULL OR status BETWEEN 200 AND 299),
    content_type     TEXT NOT NULL DEFAULT '',
    body             TEXT NOT NULL DEFAULT '',
    created_at       TEXT NOT NULL,
    expires_at       TEXT NOT NULL,
    PRIMARY KEY (establishment_id, scope, key_hash),
    CHECK (outcome <> 'done' OR status IS NOT NULL),
    -- length() rather than = '' so that an empty body bound as a blob also passes.
    CHECK (outcome <> 'unknown' OR (status IS NULL AND length(body) = 0))
);

-- The hourly purge deletes expired rows.
CREATE INDEX idempotency_keys_expires ON idempotency_keys (expires_at);
