-- One stored result per survey submission nonce, so that a resubmission
-- answers the same. Expired rows are purged hourly.
CREATE TABLE survey_nonces (
  nonce            TEXT PRIMARY KEY,
  expires_at       TEXT NOT NULL,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  client_id        TEXT NOT NULL,
  result_json      TEXT NOT NULL
);
CREATE INDEX survey_nonces_expiry ON survey_nonces(expires_at);
