-- iFood refresh-token vault: one sealed refresh token per establishment, store, profile
-- and application (SHA-256 of the client id). The token is stored only sealed with
-- AES-256-GCM under a key kept outside the database.
CREATE TABLE ifood_oauth_tokens (
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  merchant_id TEXT NOT NULL CHECK (length(merchant_id) = 36),
  profile TEXT NOT NULL CHECK (length(profile) BETWEEN 1 AND 32),
  client_hash BLOB NOT NULL CHECK (length(client_hash) = 32),
  sealed_token BLOB NOT NULL CHECK (length(sealed_token) BETWEEN 30 AND 8029),
  PRIMARY KEY (establishment_id, merchant_id, profile, client_hash)
) STRICT, WITHOUT ROWID;
