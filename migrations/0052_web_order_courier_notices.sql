-- Transfer notices of each courier's queue (an order entered or left it),
-- shown until the courier dismisses them. The web order id carries no
-- reference and the label is copied, so a notice outlives a purged order.
CREATE TABLE web_order_courier_notices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  courier_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  web_order_id INTEGER NOT NULL,
  label TEXT NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('received', 'removed')),
  created_at TEXT NOT NULL
);
CREATE INDEX web_order_courier_notices_courier
  ON web_order_courier_notices(courier_id, establishment_id, id DESC);
