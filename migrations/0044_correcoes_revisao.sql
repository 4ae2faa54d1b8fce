-- Stock ledger: when a line's taking became final (the line first became
-- ready); a consumed row is never given back. Rows not yet returned whose line
-- is already ready are marked with that line's ready instant.
-- Orders: the first order of a split family (no foreign key: history
-- retention deletes orders in bulk without looking at it).

ALTER TABLE order_item_stock ADD COLUMN consumed_at TEXT;

UPDATE order_item_stock
SET consumed_at = (SELECT oi.ready_at FROM order_items oi WHERE oi.id = order_item_stock.order_item_id)
WHERE returned_at IS NULL
  AND EXISTS (
    SELECT 1 FROM order_items oi
    WHERE oi.id = order_item_stock.order_item_id AND oi.ready_at IS NOT NULL
  );

ALTER TABLE orders ADD COLUMN split_from INTEGER;
