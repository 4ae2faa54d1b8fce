-- Rebuilds users to admit the role courier, keeping every column. Runs with
-- foreign keys off; the runner checks the foreign keys before committing.
-- Dropping users drops its indexes and triggers: each one is recreated below.
CREATE TABLE users_new (
  id               INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  name             TEXT NOT NULL,
  email            TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash    TEXT NOT NULL,
  role             TEXT NOT NULL CHECK (role IN ('admin', 'manager', 'waiter', 'courier')),
  active           INTEGER NOT NULL DEFAULT 1,
  created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  pin_hash         TEXT,
  deleted_at       TEXT
);
INSERT INTO users_new (id, establishment_id, name, email, password_hash, role, active, created_at, pin_hash, deleted_at)
  SELECT id, establishment_id, name, email, password_hash, role, active, created_at, pin_hash, deleted_at FROM users;
DROP TABLE users;
ALTER TABLE users_new RENAME TO users;
CREATE INDEX users_establishment ON users(establishment_id);
