-- Orders: production stations (one "Cozinha" per establishment, seeded now and
-- for every new establishment) and the binding of menu categories to them; the
-- kitchen-display link token of establishments; orders, their lines and the
-- lines' chosen options; the per-establishment order change sequence and the
-- triggers that stamp every change of an order or of its lines with it.

CREATE TABLE production_stations (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  deleted_at TEXT,
  UNIQUE (establishment_id, name)
);

INSERT INTO production_stations (establishment_id, name)
SELECT id, 'Cozinha' FROM establishments ORDER BY id;

CREATE TRIGGER establishment_station
AFTER INSERT ON establishments
BEGIN
  INSERT INTO production_stations (establishment_id, name) VALUES (NEW.id, 'Cozinha');
END;

-- Categories name the station that prepares their items; existing categories
-- go to their establishment's first station.
ALTER TABLE menu_categories ADD COLUMN station_id INTEGER REFERENCES production_stations(id) ON DELETE SET NULL;

UPDATE menu_categories
SET station_id = (
  SELECT s.id FROM production_stations s
  WHERE s.establishment_id = menu_categories.establishment_id
  ORDER BY s.sort_order, s.id
  LIMIT 1
);

-- Kitchen-display link: null while the link is disabled.
ALTER TABLE establishments ADD COLUMN kds_token TEXT;
CREATE UNIQUE INDEX establishments_kds_token ON establishments(kds_token) WHERE kds_token IS NOT NULL;

CREATE TABLE orders (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  table_id INTEGER NOT NULL REFERENCES tables(id),
  client_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'preparing', 'ready', 'delivered', 'cancelled')),
  confirmed_at TEXT,
  confirmed_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  note TEXT NOT NULL DEFAULT '',
  total_cents INTEGER NOT NULL DEFAULT 0 CHECK (total_cents >= 0),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  closed_at TEXT,
  closed_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  close_reason TEXT,
  change_seq INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX orders_est_status ON orders(establishment_id, status, created_at);
CREATE INDEX orders_table_status ON orders(table_id, status);

CREATE TABLE order_items (
  id INTEGER PRIMARY KEY,
  order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  menu_item_id INTEGER REFERENCES menu_items(id) ON DELETE SET NULL,
  station_id INTEGER REFERENCES production_stations(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  unit_price_cents INTEGER NOT NULL CHECK (unit_price_cents >= 0),
  quantity INTEGER NOT NULL CHECK (quantity BETWEEN 1 AND 20),
  note TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'preparing', 'ready', 'delivered', 'cancelled')),
  started_at TEXT,
  ready_at TEXT,
  ready_actor TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE INDEX order_items_order ON order_items(order_id);
CREATE INDEX order_items_station_status ON order_items(station_id, status);

-- Options are listed by id, the order in which they were chosen.
CREATE TABLE order_item_options (
  id INTEGER PRIMARY KEY,
  order_item_id INTEGER NOT NULL REFERENCES order_items(id) ON DELETE CASCADE,
  group_name TEXT NOT NULL,
  name TEXT NOT NULL,
  price_delta_cents INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('variation', 'addon'))
);

-- Options are read by their lines (an order's, or the open orders' of a
-- snapshot): without this index every read would scan the options of every
-- order ever placed.
CREATE INDEX order_item_options_item ON order_item_options(order_item_id);

-- The establishment's order change sequence: the last number handed out.
CREATE TABLE order_sequences (
  establishment_id INTEGER PRIMARY KEY REFERENCES establishments(id) ON DELETE CASCADE,
  value INTEGER NOT NULL DEFAULT 0
);

-- Change sequence. A new order, and every update that names one of the
-- tracked columns (whether or not the value changes), takes the next number
-- of its establishment; change_seq itself is not tracked, so the trigger's own
-- stamp does not fire it again. A deleted order advances the sequence without
-- creating it.
CREATE TRIGGER orders_sequence_insert
AFTER INSERT ON orders
BEGIN
  INSERT INTO order_sequences (establishment_id, value) VALUES (NEW.establishment_id, 1)
  ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
  UPDATE orders
  SET change_seq = (SELECT value FROM order_sequences WHERE establishment_id = NEW.establishment_id)
  WHERE id = NEW.id;
END;

-- The sequence row is only (re)created for an establishment that still
-- exists: while an establishment is being deleted, deleting its users, menu
-- items and stations updates its orders (directly or through their lines)
-- after its order_sequences row may already be gone, and creating that row
-- again would make the whole deletion fail on its foreign key.
CREATE TRIGGER orders_sequence_update
AFTER UPDATE OF status, confirmed_at, confirmed_by, note, total_cents, updated_at,
  closed_at, closed_by, close_reason, table_id, client_id ON orders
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

CREATE TRIGGER orders_sequence_delete
AFTER DELETE ON orders
BEGIN
  UPDATE order_sequences SET value = value + 1 WHERE establishment_id = OLD.establishment_id;
END;

-- Any change of a line is a change of its order: touching updated_at fires
-- the order's sequence trigger above.
CREATE TRIGGER order_items_touch_order
AFTER UPDATE ON order_items
BEGIN
  UPDATE orders SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = NEW.order_id;
END;
