-- iFood tickets: one row per marketplace order of an establishment, with the full ticket
-- kept as a JSON document and the columns that queries filter on. order_id links the
-- kitchen order that mirrors the ticket. The two time columns hold RFC 3339 UTC text with
-- up to nine fraction digits (not the millisecond stamp of other tables).
CREATE TABLE ifood_tickets (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  merchant_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  display_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('PLACED', 'CONFIRMED', 'PREPARATION_STARTED',
    'READY_TO_PICKUP', 'DISPATCHED', 'CONCLUDED', 'CANCELLED')),
  station_id INTEGER NOT NULL CHECK (station_id >= 0),
  order_id INTEGER UNIQUE REFERENCES orders(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  external_at TEXT NOT NULL,
  data_json TEXT NOT NULL CHECK (json_valid(data_json)),
  UNIQUE (establishment_id, merchant_id, external_id)
);
CREATE INDEX ifood_tickets_by_status
  ON ifood_tickets(establishment_id, status, created_at, id);
