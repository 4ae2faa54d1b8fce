-- Cart receipts: which cart line of a customer's device was ordered in which
-- web order, so that the same line cannot be ordered twice.
CREATE TABLE web_cart_receipts (
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  line_id TEXT NOT NULL,
  web_order_id INTEGER NOT NULL REFERENCES web_orders(id) ON DELETE CASCADE,
  PRIMARY KEY (establishment_id, line_id)
);
CREATE INDEX web_cart_receipts_order ON web_cart_receipts(web_order_id);
