-- Rebuilds users to admit the role manager. Runs with foreign keys off (the
-- table is dropped while sessions reference it); the runner checks the
-- foreign keys before committing.
CREATE TABLE users_new (
  id               INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  name             TEXT NOT NULL,
  email            TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash    TEXT NOT NULL,
  role             TEXT NOT NULL CHECK (role IN ('admin', 'manager', 'waiter')),
  active           INTEGER NOT NULL DEFAULT 1,
  created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  pin_hash         TEXT
);
INSERT INTO users_new (id, establishment_id, name, email, password_hash, role, active, created_at, pin_hash)
  SELECT id, establishment_id, name, email, password_hash, role, active, created_at, pin_hash FROM users;
DROP TABLE users;
ALTER TABLE users_new RENAME TO users;
CREATE INDEX users_establishment ON users(establishment_id);
