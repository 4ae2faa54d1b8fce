-- Menu pairings: the dishes suggested with an item, in the manager's order.
-- A pairing goes away with either of its two items.

CREATE TABLE menu_item_pairings (
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  item_id INTEGER NOT NULL REFERENCES menu_items(id) ON DELETE CASCADE,
  paired_item_id INTEGER NOT NULL REFERENCES menu_items(id) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0 CHECK (position >= 0),
  PRIMARY KEY (item_id, paired_item_id),
  CHECK (item_id <> paired_item_id)
);

CREATE INDEX menu_item_pairings_establishment ON menu_item_pairings(establishment_id, item_id, position);
