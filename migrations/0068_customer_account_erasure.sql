-- What an erased customer account leaves behind. Runs with foreign keys off;
-- the runner checks the foreign keys before committing.
--
-- 1. An account's id is never given again. Without AUTOINCREMENT SQLite gives
-- a new row the largest id plus one, so the next account after the erasure of
-- the newest one took its id, and with it whatever still named that id (a
-- kept idempotency answer bound to the account). customer_accounts is built
-- again aside with AUTOINCREMENT, keeping every row and id, and then takes
-- the old name, so the foreign keys of the sessions, orders and web orders,
-- which name "customer_accounts", point at it again. The table has no index
-- or trigger of its own beyond its keys.
CREATE TABLE customer_accounts_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 120),
  phone TEXT NOT NULL
    CHECK (length(phone) IN (10, 11) AND phone NOT GLOB '*[^0-9]*'),
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (establishment_id, phone),
  UNIQUE (establishment_id, id)
);
INSERT INTO customer_accounts_new (id, establishment_id, name, phone, password_hash, created_at)
  SELECT id, establishment_id, name, phone, password_hash, created_at FROM customer_accounts;
DROP TABLE customer_accounts;
ALTER TABLE customer_accounts_new RENAME TO customer_accounts;

-- Accounts erased before this version are gone from the table, but each
-- erasure's audit entry names the account id (as the request's path gave it,
-- so possibly with leading zeros): new ids start above every one of them.
INSERT INTO sqlite_sequence (name, seq)
  SELECT 'customer_accounts', 0
  WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'customer_accounts');
UPDATE sqlite_sequence
  SET seq = max(seq, coalesce((SELECT max(CAST(target AS INTEGER)) FROM audit_log
                               WHERE action = 'customer.account.delete'), 0))
  WHERE name = 'customer_accounts';

-- 2. A kept idempotency answer bound to a customer account names the account
-- and goes with it: erasing the account removes its kept answers (a web
-- order's tracking link among them). Records bound to no account, or kept
-- before this version, have none.
ALTER TABLE idempotency_keys
  ADD COLUMN customer_account_id INTEGER REFERENCES customer_accounts(id) ON DELETE CASCADE;
CREATE INDEX idempotency_keys_customer_account ON idempotency_keys(customer_account_id)
  WHERE customer_account_id IS NOT NULL;
