-- Menu extras: video, featured flag and scheduled promotion of items; tags
-- (four per establishment, seeded now and for every new establishment) and
-- their links to items, guarded against crossing establishments; item options
-- (variations and add-ons).

ALTER TABLE menu_items ADD COLUMN video_path TEXT;
ALTER TABLE menu_items ADD COLUMN featured INTEGER NOT NULL DEFAULT 0;
ALTER TABLE menu_items ADD COLUMN promo_price_cents INTEGER CHECK (promo_price_cents IS NULL OR promo_price_cents >= 0);
ALTER TABLE menu_items ADD COLUMN promo_from TEXT;
ALTER TABLE menu_items ADD COLUMN promo_until TEXT;

CREATE TABLE menu_tags (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT 'green',
  position INTEGER NOT NULL DEFAULT 0,
  UNIQUE (establishment_id, name)
);

CREATE TABLE menu_item_tags (
  item_id INTEGER NOT NULL REFERENCES menu_items(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES menu_tags(id) ON DELETE CASCADE,
  PRIMARY KEY (item_id, tag_id)
);

-- An item may only carry tags of its own establishment.
CREATE TRIGGER menu_item_tags_tenant
BEFORE INSERT ON menu_item_tags
WHEN (SELECT establishment_id FROM menu_items WHERE id = NEW.item_id)
  <> (SELECT establishment_id FROM menu_tags WHERE id = NEW.tag_id)
BEGIN
  SELECT RAISE(ABORT, 'menu tag tenant mismatch');
END;

CREATE TABLE menu_item_options (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL REFERENCES menu_items(id) ON DELETE CASCADE,
  group_name TEXT NOT NULL,
  name TEXT NOT NULL,
  price_delta_cents INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('variation', 'addon')),
  position INTEGER NOT NULL DEFAULT 0
);

-- The four starting tags, for the establishments that already exist ...
INSERT INTO menu_tags (establishment_id, name, color, position)
SELECT e.id, t.name, t.color, t.position
FROM establishments e
CROSS JOIN (
  SELECT 'Vegano' AS name, 'green' AS color, 0 AS position
  UNION ALL SELECT 'Sem glúten', 'teal', 1
  UNION ALL SELECT 'Mais pedido', 'orange', 2
  UNION ALL SELECT 'Novo', 'blue', 3
) t
ORDER BY e.id, t.position;

-- ... and for every establishment created from now on.
CREATE TRIGGER establishment_menu_tags
AFTER INSERT ON establishments
BEGIN
  INSERT INTO menu_tags (establishment_id, name, color, position) VALUES
    (NEW.id, 'Vegano', 'green', 0),
    (NEW.id, 'Sem glúten', 'teal', 1),
    (NEW.id, 'Mais pedido', 'orange', 2),
    (NEW.id, 'Novo', 'blue', 3);
END;
