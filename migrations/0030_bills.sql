-- Bills: one bill per table visit with its charges, discount, guest payment
-- preferences and the totals frozen when it leaves the open state; payments
-- taken on bills (never deleted, only voided); the link from orders to their
-- bill; and the per-establishment bill change sequence with the triggers that
-- stamp every change of a bill or of its payments with it.

CREATE TABLE bills (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  -- A table that has bills is archived, never deleted.
  table_id INTEGER NOT NULL REFERENCES tables(id),
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'closed', 'cancelled', 'expired')),
  people INTEGER NOT NULL DEFAULT 1 CHECK (people BETWEEN 1 AND 999),
  service_bp INTEGER NOT NULL DEFAULT 0 CHECK (service_bp BETWEEN 0 AND 3000),
  service_enabled INTEGER NOT NULL DEFAULT 1 CHECK (service_enabled IN (0, 1)),
  couvert_unit_cents INTEGER NOT NULL DEFAULT 0 CHECK (couvert_unit_cents >= 0),
  couvert_label TEXT NOT NULL DEFAULT '',
  couvert_enabled INTEGER NOT NULL DEFAULT 0 CHECK (couvert_enabled IN (0, 1)),
  discount_cents INTEGER NOT NULL DEFAULT 0 CHECK (discount_cents >= 0),
  discount_reason TEXT NOT NULL DEFAULT '',
  discount_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  requested_method TEXT NOT NULL DEFAULT '' CHECK (requested_method IN ('', 'pix', 'card', 'cash')),
  requested_split INTEGER NOT NULL DEFAULT 0 CHECK (requested_split BETWEEN 0 AND 99),
  opened_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  opened_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  closed_at TEXT,
  closed_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  close_reason TEXT NOT NULL DEFAULT '',
  final_subtotal_cents INTEGER,
  final_discount_cents INTEGER,
  final_service_cents INTEGER,
  final_couvert_cents INTEGER,
  final_total_cents INTEGER,
  final_paid_cents INTEGER,
  final_tip_cents INTEGER,
  change_seq INTEGER NOT NULL DEFAULT 0,
  -- open exactly while closed_at is not set
  CHECK ((status = 'open') = (closed_at IS NULL))
);

CREATE UNIQUE INDEX bills_open_table ON bills(table_id) WHERE status = 'open';
CREATE INDEX bills_est_status ON bills(establishment_id, status, opened_at);

CREATE TABLE bill_payments (
  id INTEGER PRIMARY KEY,
  bill_id INTEGER NOT NULL REFERENCES bills(id) ON DELETE CASCADE,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  method TEXT NOT NULL CHECK (method IN ('cash', 'pix', 'debit', 'credit', 'voucher', 'other')),
  amount_cents INTEGER NOT NULL CHECK (amount_cents > 0),
  tip_cents INTEGER NOT NULL DEFAULT 0 CHECK (tip_cents >= 0),
  tendered_cents INTEGER CHECK (tendered_cents IS NULL OR tendered_cents >= amount_cents + tip_cents),
  payer TEXT NOT NULL DEFAULT '',
  txid TEXT NOT NULL DEFAULT '',
  received_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  received_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  voided_at TEXT,
  voided_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  void_reason TEXT NOT NULL DEFAULT ''
);

CREATE INDEX bill_payments_bill ON bill_payments(bill_id);

-- An order belongs to at most one bill; null while it has none.
ALTER TABLE orders ADD COLUMN bill_id INTEGER REFERENCES bills(id) ON DELETE SET NULL;
CREATE INDEX orders_bill ON orders(bill_id) WHERE bill_id IS NOT NULL;

-- The establishment's bill change sequence: the last number handed out.
CREATE TABLE bill_sequences (
  establishment_id INTEGER PRIMARY KEY REFERENCES establishments(id) ON DELETE CASCADE,
  value INTEGER NOT NULL DEFAULT 0
);

-- Change sequence of bills. The authorship columns (opened_by, closed_by,
-- discount_by) are not tracked: they only change together with tracked
-- columns, and their nulling when a user is deleted must not recreate the
-- sequence row of an establishment that is being deleted.
CREATE TRIGGER bills_sequence_insert
AFTER INSERT ON bills
BEGIN
  INSERT INTO bill_sequences (establishment_id, value) VALUES (NEW.establishment_id, 1)
  ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
  UPDATE bills
  SET change_seq = (SELECT value FROM bill_sequences WHERE establishment_id = NEW.establishment_id)
  WHERE id = NEW.id;
END;

CREATE TRIGGER bills_sequence_update
AFTER UPDATE OF status, people, service_bp, service_enabled, couvert_unit_cents, couvert_label,
  couvert_enabled, discount_cents, discount_reason, requested_method, requested_split,
  updated_at, closed_at, close_reason, table_id, final_total_cents, final_paid_cents ON bills
BEGIN
  INSERT INTO bill_sequences (establishment_id, value) VALUES (NEW.establishment_id, 1)
  ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
  UPDATE bills
  SET change_seq = (SELECT value FROM bill_sequences WHERE establishment_id = NEW.establishment_id)
  WHERE id = NEW.id;
END;

CREATE TRIGGER bills_sequence_delete
AFTER DELETE ON bills
BEGIN
  UPDATE bill_sequences SET value = value + 1 WHERE establishment_id = OLD.establishment_id;
END;

-- A change of a payment is a change of its bill.
CREATE TRIGGER bill_payments_sequence_insert
AFTER INSERT ON bill_payments
BEGIN
  INSERT INTO bill_sequences (establishment_id, value) VALUES (NEW.establishment_id, 1)
  ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
  UPDATE bills
  SET change_seq = (SELECT value FROM bill_sequences WHERE establishment_id = NEW.establishment_id)
  WHERE id = NEW.bill_id;
END;

CREATE TRIGGER bill_payments_sequence_update
AFTER UPDATE OF method, amount_cents, tip_cents, tendered_cents, payer, txid, received_at,
  voided_at, void_reason, bill_id ON bill_payments
BEGIN
  INSERT INTO bill_sequences (establishment_id, value) VALUES (NEW.establishment_id, 1)
  ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
  UPDATE bills
  SET change_seq = (SELECT value FROM bill_sequences WHERE establishment_id = NEW.establishment_id)
  WHERE id = NEW.bill_id;
END;

CREATE TRIGGER bill_payments_sequence_delete
AFTER DELETE ON bill_payments
BEGIN
  UPDATE bill_sequences SET value = value + 1 WHERE establishment_id = OLD.establishment_id;
  UPDATE bills
  SET change_seq = COALESCE(
    (SELECT value FROM bill_sequences WHERE establishment_id = OLD.establishment_id), change_seq)
  WHERE id = OLD.bill_id;
END;
