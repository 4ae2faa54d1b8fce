-- Customer accounts (phone and password per establishment), their login sessions with the
-- optional table check-in, and the link from table orders and web orders to the account
-- that placed them.

CREATE TABLE customer_accounts (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 120),
  phone TEXT NOT NULL
    CHECK (length(phone) IN (10, 11) AND phone NOT GLOB '*[^0-9]*'),
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (establishment_id, phone),
  UNIQUE (establishment_id, id)
);

-- Only the SHA-256 of the session token is kept. A session belongs to an account of the
-- same establishment (composite key) and goes with the account, and so with the
-- establishment.
CREATE TABLE customer_account_sessions (
  token_hash TEXT NOT NULL PRIMARY KEY CHECK (length(token_hash) = 64),
  establishment_id INTEGER NOT NULL,
  customer_account_id INTEGER NOT NULL,
  expires_at TEXT NOT NULL,
  checked_in_table_id INTEGER REFERENCES tables(id) ON DELETE SET NULL,
  check_in_expires_at TEXT,
  CHECK (checked_in_table_id IS NULL OR check_in_expires_at IS NOT NULL),
  FOREIGN KEY (establishment_id, customer_account_id)
    REFERENCES customer_accounts(establishment_id, id) ON DELETE CASCADE
);
CREATE INDEX customer_account_sessions_expiry
  ON customer_account_sessions(establishment_id, expires_at);
CREATE INDEX customer_account_sessions_account
  ON customer_account_sessions(establishment_id, customer_account_id);
CREATE INDEX customer_account_sessions_table
  ON customer_account_sessions(checked_in_table_id)
  WHERE checked_in_table_id IS NOT NULL;

ALTER TABLE orders
  ADD COLUMN customer_account_id INTEGER REFERENCES customer_accounts(id) ON DELETE SET NULL;
CREATE INDEX orders_customer_account ON orders(customer_account_id)
  WHERE customer_account_id IS NOT NULL;

ALTER TABLE web_orders
  ADD COLUMN customer_account_id INTEGER REFERENCES customer_accounts(id) ON DELETE SET NULL;
CREATE INDEX web_orders_customer_account ON web_orders(customer_account_id)
  WHERE customer_account_id IS NOT NULL;
