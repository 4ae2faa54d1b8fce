-- Order channels: the preparation target copied onto each order line; the
-- channel an order came by (table, counter, pickup, delivery) and its number
-- of the day with the operational day it belongs to. The order change-sequence
-- update trigger is re-created so that the channel columns advance it too.

ALTER TABLE order_items ADD COLUMN prep_minutes INTEGER NOT NULL DEFAULT 0 CHECK (prep_minutes >= 0);

ALTER TABLE orders ADD COLUMN channel TEXT NOT NULL DEFAULT 'table'
  CHECK (channel IN ('table', 'counter', 'pickup', 'delivery'));
ALTER TABLE orders ADD COLUMN service_date TEXT NOT NULL DEFAULT '';
ALTER TABLE orders ADD COLUMN daily_number INTEGER NOT NULL DEFAULT 0;

CREATE INDEX orders_daily_number ON orders(establishment_id, service_date, daily_number)
  WHERE service_date <> '';

DROP TRIGGER orders_sequence_update;

-- The sequence row is only (re)created for an establishment that still
-- exists: while an establishment is being deleted, deleting its users, menu
-- items and stations updates its orders (directly or through their lines)
-- after its order_sequences row may already be gone, and creating that row
-- again would make the whole deletion fail on its foreign key.
CREATE TRIGGER orders_sequence_update
AFTER UPDATE OF status, confirmed_at, confirmed_by, note, total_cents, updated_at,
  closed_at, closed_by, close_reason, table_id, client_id,
  source, created_by, priority, allergy,
  channel, service_date, daily_number ON orders
BEGIN
  INSERT INTO order_sequences (establishment_id, value)
  SELECT NEW.establishment_id, 1
  WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
  ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
  UPDATE orders
  SET change_seq = COALESCE(
    (SELECT value FROM order_sequences WHERE establishment_id = NEW.establishment_id), change_seq)
  WHERE id = NEW.id;
END;
