-- What creating an order reads, kept so that its cost does not grow with the
-- table's open orders or the bill's lines: the running subtotal of each open
-- bill, so that a new order checks its bill's money limit without summing
-- every line the bill holds, and two partial indexes of a table's open
-- orders (those without a bill; the guest orders that its limit counts).
--
-- bills.live_subtotal_cents is the sum of unit_price_cents × quantity over
-- the lines that are not cancelled of the orders that are not cancelled and
-- name the bill: exactly that sum while it is known, or null while it is not
-- (the migration leaves every open bill's null; the store works it out from
-- the lines at the bill's next use and writes it back). The triggers below
-- move it by the exact difference of every write that changes one of the
-- summed rows (a line written, cancelled, changed or moved to another order;
-- an order cancelled or moved to another bill), on whatever path the write
-- comes. A value that would leave 0 … 9007199254740991 (the largest money
-- amount, 2^53 - 1) or stop being an integer (SQLite turns an integer
-- overflow into a real number) becomes null instead, and so does the bill of
-- a deleted order: a null is never a wrong sum, only an unknown one. Only
-- open bills are kept; a bill that has left "open" shows its frozen totals.
--
-- The column is not among the columns that advance bills.change_seq: the
-- bill's own sequence moves with its orders' writes as before.
ALTER TABLE bills ADD COLUMN live_subtotal_cents INTEGER DEFAULT 0;
UPDATE bills SET live_subtotal_cents = NULL WHERE status = 'open';

-- A line counts when neither it nor its order is cancelled.
CREATE TRIGGER bill_subtotal_line_insert
AFTER INSERT ON order_items
WHEN NEW.status <> 'cancelled'
BEGIN
  UPDATE bills
  SET live_subtotal_cents = (
    SELECT CASE WHEN typeof(live_subtotal_cents + x.d) = 'integer'
                 AND live_subtotal_cents + x.d BETWEEN 0 AND 9007199254740991
           THEN live_subtotal_cents + x.d END
    FROM (SELECT NEW.unit_price_cents * NEW.quantity AS d) x)
  WHERE id = (SELECT bill_id FROM orders WHERE id = NEW.order_id AND status <> 'cancelled') AND status = 'open';
END;

-- A line deleted on its own leaves its bill; one deleted with its order is
-- covered by the order's trigger.
CREATE TRIGGER bill_subtotal_line_delete
AFTER DELETE ON order_items
WHEN OLD.status <> 'cancelled'
BEGIN
  UPDATE bills
  SET live_subtotal_cents = (
    SELECT CASE WHEN typeof(live_subtotal_cents - x.d) = 'integer'
                 AND live_subtotal_cents - x.d BETWEEN 0 AND 9007199254740991
           THEN live_subtotal_cents - x.d END
    FROM (SELECT OLD.unit_price_cents * OLD.quantity AS d) x)
  WHERE id = (SELECT bill_id FROM orders WHERE id = OLD.order_id AND status <> 'cancelled') AND status = 'open';
END;

-- A changed line leaves the bill as it was counted and joins it (or the bill
-- of its new order) as it is now.
CREATE TRIGGER bill_subtotal_line_update
AFTER UPDATE OF order_id, status, quantity, unit_price_cents ON order_items
WHEN OLD.order_id IS NOT NEW.order_id OR OLD.quantity IS NOT NEW.quantity
  OR OLD.unit_price_cents IS NOT NEW.unit_price_cents
  OR (OLD.status = 'cancelled') IS NOT (NEW.status = 'cancelled')
BEGIN
  UPDATE bills
  SET live_subtotal_cents = (
    SELECT CASE WHEN typeof(live_subtotal_cents - x.d) = 'integer'
                 AND live_subtotal_cents - x.d BETWEEN 0 AND 9007199254740991
           THEN live_subtotal_cents - x.d END
    FROM (SELECT OLD.unit_price_cents * OLD.quantity AS d) x)
  WHERE OLD.status <> 'cancelled' AND status = 'open'
    AND id = (SELECT bill_id FROM orders WHERE id = OLD.order_id AND status <> 'cancelled');
  UPDATE bills
  SET live_subtotal_cents = (
    SELECT CASE WHEN typeof(live_subtotal_cents + x.d) = 'integer'
                 AND live_subtotal_cents + x.d BETWEEN 0 AND 9007199254740991
           THEN live_subtotal_cents + x.d END
    FROM (SELECT NEW.unit_price_cents * NEW.quantity AS d) x)
  WHERE NEW.status <> 'cancelled' AND status = 'open'
    AND id = (SELECT bill_id FROM orders WHERE id = NEW.order_id AND status <> 'cancelled');
END;

-- An order that changes bill, or is cancelled, takes the sum of its counted
-- lines with it: TOTAL never fails on an overflow as SUM does, and is exact
-- while the sum is within 2^53 (every product is an integer of 0 or more);
-- past the limit the difference is null and so is the bill's sum.
CREATE TRIGGER bill_subtotal_order_update
AFTER UPDATE OF bill_id, status ON orders
WHEN OLD.bill_id IS NOT NEW.bill_id OR (OLD.status = 'cancelled') IS NOT (NEW.status = 'cancelled')
BEGIN
  UPDATE bills
  SET live_subtotal_cents = (
    SELECT CASE WHEN typeof(live_subtotal_cents - x.d) = 'integer'
                 AND live_subtotal_cents - x.d BETWEEN 0 AND 9007199254740991
           THEN live_subtotal_cents - x.d END
    FROM (SELECT CASE WHEN t <= 9007199254740991 THEN CAST(t AS INTEGER) END AS d
          FROM (SELECT TOTAL(unit_price_cents * quantity) AS t FROM order_items
                WHERE order_id = OLD.id AND status <> 'cancelled')) x)
  WHERE OLD.status <> 'cancelled' AND id = OLD.bill_id AND status = 'open';
  UPDATE bills
  SET live_subtotal_cents = (
    SELECT CASE WHEN typeof(live_subtotal_cents + x.d) = 'integer'
                 AND live_subtotal_cents + x.d BETWEEN 0 AND 9007199254740991
           THEN live_subtotal_cents + x.d END
    FROM (SELECT CASE WHEN t <= 9007199254740991 THEN CAST(t AS INTEGER) END AS d
          FROM (SELECT TOTAL(unit_price_cents * quantity) AS t FROM order_items
                WHERE order_id = NEW.id AND status <> 'cancelled')) x)
  WHERE NEW.status <> 'cancelled' AND id = NEW.bill_id AND status = 'open';
END;

-- A deleted order's lines go with it, after the order's row (their own
-- trigger no longer finds the order): its bill's sum is worked out again at
-- the bill's next use.
CREATE TRIGGER bill_subtotal_order_delete
AFTER DELETE ON orders
WHEN OLD.bill_id IS NOT NULL AND OLD.status <> 'cancelled'
BEGIN
  UPDATE bills SET live_subtotal_cents = NULL WHERE id = OLD.bill_id AND status = 'open';
END;

-- The open orders of a table that no bill holds yet, which a bill opened at
-- the table (or the next order's bill link) adopts: orders_table_status
-- walks every open order of the table, billed or not. With the same two
-- columns the planner takes this smaller index for the adoption.
CREATE INDEX orders_table_unbilled ON orders(table_id, status) WHERE bill_id IS NULL;

-- The guest orders still open at a table, counted against the table's limit
-- before each guest order: the index answers the count alone, without
-- reading each open order of the table (staff orders included) for its
-- source.
CREATE INDEX orders_table_open_source ON orders(table_id, source, establishment_id, status)
WHERE status IN ('pending', 'preparing', 'ready');
