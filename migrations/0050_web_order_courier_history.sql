-- History of courier changes of a web order. Courier and user ids carry no
-- reference: their names are stored with them so the history stays readable.
CREATE TABLE web_order_courier_changes (
  id INTEGER PRIMARY KEY,
  web_order_id INTEGER NOT NULL REFERENCES web_orders(id) ON DELETE CASCADE,
  from_courier_id INTEGER,
  from_name TEXT NOT NULL,
  to_courier_id INTEGER NOT NULL,
  to_name TEXT NOT NULL,
  changed_by INTEGER NOT NULL,
  changed_by_name TEXT NOT NULL,
  changed_at TEXT NOT NULL,
  CHECK (from_courier_id IS NULL OR from_courier_id <> to_courier_id)
);
CREATE INDEX web_order_courier_changes_order
  ON web_order_courier_changes(web_order_id, id DESC);
