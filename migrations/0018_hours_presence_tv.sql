-- Devices signed in to the TV board or a kitchen display with a PIN. Keyed by
-- the hex SHA-256 of the device cookie; user_id is the waiter of a personal
-- PIN, null for the room PIN.
CREATE TABLE tv_device_sessions (
  token_hash TEXT PRIMARY KEY,
  tv_token   TEXT NOT NULL,
  user_id    INTEGER REFERENCES users(id) ON DELETE CASCADE,
  expires_at TEXT NOT NULL
);
