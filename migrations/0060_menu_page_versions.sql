-- A counter per establishment that every write changing what its guest menu
-- page shows advances: the establishment row (name, branding, settings
-- document and columns), its opening hours, menu categories (names, order,
-- hours, station), items (every field, stock counts included), tags and
-- their links to items, item options, declared allergens and pairings. The
-- page's translations have their own counter (content_translation_versions).
-- A rendered page kept under the counter's value is then the page of every
-- later request that reads the same value. The row goes with its
-- establishment; the cascade of an establishment's own deletion writes no
-- counter for it (readers tell an establishment made again under the same
-- id by its creation time).
CREATE TABLE menu_page_versions (
    establishment_id INTEGER PRIMARY KEY REFERENCES establishments(id) ON DELETE CASCADE,
    version          INTEGER NOT NULL
);

INSERT INTO menu_page_versions (establishment_id, version)
        SELECT id, 1 FROM establishments;

CREATE TRIGGER menu_page_version_establishment_insert AFTER INSERT ON establishments
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_establishment_update AFTER UPDATE ON establishments
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER menu_page_version_hours_insert AFTER INSERT ON opening_hours
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_hours_update AFTER UPDATE ON opening_hours
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_hours_delete AFTER DELETE ON opening_hours
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT OLD.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = OLD.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER menu_page_version_category_insert AFTER INSERT ON menu_categories
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_category_update AFTER UPDATE ON menu_categories
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_category_delete AFTER DELETE ON menu_categories
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT OLD.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = OLD.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER menu_page_version_item_insert AFTER INSERT ON menu_items
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_item_update AFTER UPDATE ON menu_items
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_item_delete AFTER DELETE ON menu_items
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT OLD.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = OLD.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER menu_page_version_tag_insert AFTER INSERT ON menu_tags
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_tag_update AFTER UPDATE ON menu_tags
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_tag_delete AFTER DELETE ON menu_tags
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT OLD.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = OLD.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER menu_page_version_pairing_insert AFTER INSERT ON menu_item_pairings
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_pairing_update AFTER UPDATE ON menu_item_pairings
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_pairing_delete AFTER DELETE ON menu_item_pairings
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT OLD.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = OLD.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;

-- The rows below an item name it only by its id: the establishment is the
-- item's. When the item itself is being deleted it may already be gone; its
-- own trigger has advanced the counter then.
CREATE TRIGGER menu_page_version_item_tag_insert AFTER INSERT ON menu_item_tags
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT i.establishment_id, 1 FROM menu_items i
         WHERE i.id = NEW.item_id AND EXISTS (SELECT 1 FROM establishments WHERE id = i.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_item_tag_update AFTER UPDATE ON menu_item_tags
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT i.establishment_id, 1 FROM menu_items i
         WHERE i.id IN (OLD.item_id, NEW.item_id) AND EXISTS (SELECT 1 FROM establishments WHERE id = i.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_item_tag_delete AFTER DELETE ON menu_item_tags
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT i.establishment_id, 1 FROM menu_items i
         WHERE i.id = OLD.item_id AND EXISTS (SELECT 1 FROM establishments WHERE id = i.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER menu_page_version_option_insert AFTER INSERT ON menu_item_options
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT i.establishment_id, 1 FROM menu_items i
         WHERE i.id = NEW.item_id AND EXISTS (SELECT 1 FROM establishments WHERE id = i.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_option_update AFTER UPDATE ON menu_item_options
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT i.establishment_id, 1 FROM menu_items i
         WHERE i.id IN (OLD.item_id, NEW.item_id) AND EXISTS (SELECT 1 FROM establishments WHERE id = i.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_option_delete AFTER DELETE ON menu_item_options
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT i.establishment_id, 1 FROM menu_items i
         WHERE i.id = OLD.item_id AND EXISTS (SELECT 1 FROM establishments WHERE id = i.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER menu_page_version_allergen_insert AFTER INSERT ON menu_item_allergens
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT i.establishment_id, 1 FROM menu_items i
         WHERE i.id = NEW.item_id AND EXISTS (SELECT 1 FROM establishments WHERE id = i.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_allergen_update AFTER UPDATE ON menu_item_allergens
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT i.establishment_id, 1 FROM menu_items i
         WHERE i.id IN (OLD.item_id, NEW.item_id) AND EXISTS (SELECT 1 FROM establishments WHERE id = i.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER menu_page_version_allergen_delete AFTER DELETE ON menu_item_allergens
BEGIN
    INSERT INTO menu_page_versions (establishment_id, version)
        SELECT i.establishment_id, 1 FROM menu_items i
         WHERE i.id = OLD.item_id AND EXISTS (SELECT 1 FROM establishments WHERE id = i.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
