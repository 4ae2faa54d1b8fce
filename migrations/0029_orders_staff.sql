-- Staff orders: who placed an order (guest table or staff), its staff author,
-- the priority mark and the allergy warning. The order change-sequence update
-- trigger is re-created so that these columns advance the sequence too.

ALTER TABLE orders ADD COLUMN source TEXT NOT NULL DEFAULT 'table' CHECK (source IN ('table', 'staff'));
ALTER TABLE orders ADD COLUMN created_by INTEGER REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE orders ADD COLUMN priority INTEGER NOT NULL DEFAULT 0 CHECK (priority IN (0, 1));
ALTER TABLE orders ADD COLUMN allergy TEXT NOT NULL DEFAULT '';

DROP TRIGGER orders_sequence_update;

-- The sequence row is only (re)created for an establishment that still
-- exists: while an establishment is being deleted, deleting its users, menu
-- items and stations updates its orders (directly or through their lines)
-- after its order_sequences row may already be gone, and creating that row
-- again would make the whole deletion fail on its foreign key.
CREATE TRIGGER orders_sequence_update
AFTER UPDATE OF status, confirmed_at, confirmed_by, note, total_cents, updated_at,
  closed_at, closed_by, close_reason, table_id, client_id,
  source, created_by, priority, allergy ON orders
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
