-- Web orders: the kind of a table (the hidden technical table of web orders
-- has kind 'web'), the delivery fee on a web order's bill, the counters of
-- the daily order numbers, and the web orders themselves.

-- Every existing table keeps the kind 'table'.
ALTER TABLE tables ADD COLUMN kind TEXT NOT NULL DEFAULT 'table';
CREATE INDEX tables_kind ON tables(establishment_id, kind) WHERE kind <> 'table';

-- Delivery fee charged on a web order's bill; NULL on table bills.
ALTER TABLE bills ADD COLUMN final_delivery_cents INTEGER
  CHECK (final_delivery_cents IS NULL OR final_delivery_cents >= 0);

-- Last daily number handed out per establishment and service date (YYYY-MM-DD)
-- to pickup, delivery and counter orders.
CREATE TABLE order_daily_numbers (
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  service_date TEXT NOT NULL,
  value INTEGER NOT NULL CHECK (value >= 0),
  PRIMARY KEY (establishment_id, service_date)
);

-- One row per order placed from the public menu for pickup or delivery.
CREATE TABLE web_orders (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  public_token TEXT NOT NULL UNIQUE,
  mode TEXT NOT NULL CHECK (mode IN ('pickup', 'delivery')),
  status TEXT NOT NULL DEFAULT 'received'
    CHECK (status IN ('received', 'accepted', 'rejected', 'expired')),
  order_id INTEGER UNIQUE REFERENCES orders(id) ON DELETE SET NULL,
  bill_id INTEGER UNIQUE REFERENCES bills(id) ON DELETE SET NULL,
  items_json TEXT NOT NULL CHECK (json_valid(items_json)),
  note TEXT NOT NULL DEFAULT '',
  subtotal_cents INTEGER NOT NULL CHECK (subtotal_cents >= 0),
  delivery_fee_cents INTEGER NOT NULL DEFAULT 0 CHECK (delivery_fee_cents >= 0),
  total_cents INTEGER NOT NULL,
  payment_method TEXT NOT NULL CHECK (payment_method IN ('cash', 'card', 'pix')),
  change_for_cents INTEGER CHECK (change_for_cents IS NULL OR change_for_cents > 0),
  prep_minutes INTEGER NOT NULL DEFAULT 0 CHECK (prep_minutes >= 0),
  delivery_minutes INTEGER NOT NULL DEFAULT 0 CHECK (delivery_minutes >= 0),
  district TEXT NOT NULL DEFAULT '',
  customer_name TEXT NOT NULL DEFAULT '',
  customer_phone TEXT NOT NULL DEFAULT '',
  address_street TEXT NOT NULL DEFAULT '',
  address_number TEXT NOT NULL DEFAULT '',
  address_complement TEXT NOT NULL DEFAULT '',
  address_reference TEXT NOT NULL DEFAULT '',
  consent_at TEXT,
  checkout_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  accepted_at TEXT,
  accepted_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  dispatched_at TEXT,
  dispatched_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  closed_at TEXT,
  closed_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  close_note TEXT NOT NULL DEFAULT '',
  erase_after TEXT,
  erased_at TEXT,
  CHECK (total_cents = subtotal_cents + delivery_fee_cents),
  CHECK (mode = 'delivery' OR delivery_fee_cents = 0),
  -- A received order has no kitchen order yet.
  CHECK (status <> 'received' OR order_id IS NULL)
);

CREATE INDEX web_orders_est_created ON web_orders(establishment_id, created_at);
CREATE INDEX web_orders_received
  ON web_orders(establishment_id, created_at) WHERE status = 'received';
CREATE INDEX web_orders_erase
  ON web_orders(erase_after) WHERE erased_at IS NULL AND erase_after IS NOT NULL;
CREATE INDEX web_orders_phone
  ON web_orders(establishment_id, customer_phone) WHERE customer_phone <> '';
