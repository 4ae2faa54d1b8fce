-- Menu data: nutrition, preparation time, stock count and photo description of
-- items; the weekly availability window of categories; the global allergen
-- catalogue (seeded) and the allergens declared per item; and the stock
-- ledger, one row per order line that took stock from an item.

ALTER TABLE menu_items ADD COLUMN kcal INTEGER CHECK (kcal IS NULL OR kcal BETWEEN 0 AND 99999);
ALTER TABLE menu_items ADD COLUMN serving TEXT NOT NULL DEFAULT '';
ALTER TABLE menu_items ADD COLUMN prep_minutes INTEGER CHECK (prep_minutes IS NULL OR prep_minutes BETWEEN 1 AND 600);
ALTER TABLE menu_items ADD COLUMN stock_qty INTEGER CHECK (stock_qty IS NULL OR stock_qty BETWEEN 0 AND 99999);
ALTER TABLE menu_items ADD COLUMN image_alt TEXT NOT NULL DEFAULT '';

-- Day mask: bit 0 Sunday ... bit 6 Saturday (127 every day). Times are HH:MM
-- in the establishment's time zone; both empty means the whole day, and a
-- closing time is only allowed together with an opening time.
ALTER TABLE menu_categories ADD COLUMN available_days INTEGER NOT NULL DEFAULT 127
  CHECK (available_days BETWEEN 1 AND 127);
ALTER TABLE menu_categories ADD COLUMN available_from TEXT NOT NULL DEFAULT ''
  CHECK (available_from = '' OR available_from GLOB '[0-2][0-9]:[0-5][0-9]');
ALTER TABLE menu_categories ADD COLUMN available_until TEXT NOT NULL DEFAULT ''
  CHECK ((available_until = '' AND available_from = '')
      OR (available_until GLOB '[0-2][0-9]:[0-5][0-9]' AND available_from <> ''));

-- The allergen catalogue shared by all establishments, in display order.
CREATE TABLE allergens (
  code TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL
);

INSERT INTO allergens (code, name, position) VALUES
  ('wheat', 'trigo', 1),
  ('rye', 'centeio', 2),
  ('barley', 'cevada', 3),
  ('oats', 'aveia', 4),
  ('crustaceans', 'crustáceos', 5),
  ('eggs', 'ovos', 6),
  ('fish', 'peixes', 7),
  ('peanuts', 'amendoim', 8),
  ('soy', 'soja', 9),
  ('milk', 'leite', 10),
  ('almonds', 'amêndoa', 11),
  ('hazelnuts', 'avelã', 12),
  ('cashews', 'castanha-de-caju', 13),
  ('brazil_nuts', 'castanha-do-pará', 14),
  ('macadamia', 'macadâmia', 15),
  ('walnuts', 'nozes', 16),
  ('pecans', 'pecã', 17),
  ('pistachios', 'pistache', 18),
  ('pine_nuts', 'pinoli', 19),
  ('chestnuts', 'castanhas', 20),
  ('latex', 'látex natural', 21);

CREATE TABLE menu_item_allergens (
  item_id INTEGER NOT NULL REFERENCES menu_items(id) ON DELETE CASCADE,
  allergen TEXT NOT NULL REFERENCES allergens(code),
  level TEXT NOT NULL CHECK (level IN ('contains', 'may_contain')),
  PRIMARY KEY (item_id, allergen)
);

-- Stock ledger: what each order line took from its item's count, and when the
-- units were given back. It keeps its rows when the item is deleted.
CREATE TABLE order_item_stock (
  order_item_id INTEGER PRIMARY KEY REFERENCES order_items(id) ON DELETE CASCADE,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
  menu_item_id INTEGER REFERENCES menu_items(id) ON DELETE SET NULL,
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  returned_at TEXT
);

CREATE INDEX order_item_stock_order ON order_item_stock(order_id);
