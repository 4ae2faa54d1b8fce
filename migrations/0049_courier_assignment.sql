-- Rebuilds users to admit the role courier, keeping every row and column, and
-- adds the courier of a dispatched web order. Runs with foreign keys off; the
-- runner checks the foreign keys before committing.
--
-- The new table is built aside and then takes the old name, so the foreign
-- keys of other tables, which name "users", point at it again. Dropping users
-- drops its index and its trigger: both are created again below.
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

-- Archiving a person removes their two-step rows.
CREATE TRIGGER users_archive_totp AFTER UPDATE OF deleted_at ON users
WHEN NEW.deleted_at IS NOT NULL
BEGIN
    DELETE FROM user_totp WHERE user_id = NEW.id;
    DELETE FROM user_recovery_codes WHERE user_id = NEW.id;
    DELETE FROM login_challenges WHERE user_id = NEW.id;
END;

-- Courier of a dispatched web order, and the index of each courier's
-- dispatched deliveries. It follows the users rebuild above.
ALTER TABLE web_orders ADD COLUMN courier_id INTEGER REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX web_orders_courier_dispatch
  ON web_orders(establishment_id, courier_id, dispatched_at) WHERE dispatched_at IS NOT NULL;
