-- Translations of the establishment's own texts (one row per translated field and
-- guest language, with the Portuguese text it was made from), and the guest page
-- language recorded on calls, orders and web orders.

-- Portuguese ('pt-BR') is the source language and is never stored here. Exactly one
-- reference column is set for every kind except 'text', which has none; an option is
-- named by its item and its Portuguese group and option names.
CREATE TABLE content_translations (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    lang             TEXT NOT NULL CHECK (lang <> 'pt-BR' AND length(lang) BETWEEN 2 AND 12),
    kind             TEXT NOT NULL
                     CHECK (kind IN ('category', 'item', 'option', 'tag', 'button', 'text')),
    category_id      INTEGER REFERENCES menu_categories(id) ON DELETE CASCADE,
    item_id          INTEGER REFERENCES menu_items(id) ON DELETE CASCADE,
    tag_id           INTEGER REFERENCES menu_tags(id) ON DELETE CASCADE,
    button_id        INTEGER REFERENCES call_buttons(id) ON DELETE CASCADE,
    field            TEXT NOT NULL CHECK (length(field) BETWEEN 1 AND 40),
    group_name       TEXT NOT NULL DEFAULT '',
    option_name      TEXT NOT NULL DEFAULT '',
    value            TEXT NOT NULL CHECK (length(value) BETWEEN 1 AND 2000),
    source           TEXT NOT NULL DEFAULT '',
    updated_at       TEXT NOT NULL,
    CHECK ((category_id IS NOT NULL) + (item_id IS NOT NULL) + (tag_id IS NOT NULL) + (button_id IS NOT NULL) = CASE WHEN kind = 'text' THEN 0 ELSE 1 END),
    CHECK (kind <> 'category' OR category_id IS NOT NULL),
    CHECK (kind NOT IN ('item', 'option') OR item_id IS NOT NULL),
    CHECK (kind <> 'tag' OR tag_id IS NOT NULL),
    CHECK (kind <> 'button' OR button_id IS NOT NULL),
    CHECK (kind <> 'option' OR (group_name <> '' AND ((field = 'group' AND option_name = '') OR (field = 'option' AND option_name <> '')))),
    CHECK (kind = 'option' OR (group_name = '' AND option_name = ''))
);

-- One translation per establishment, language and field.
CREATE UNIQUE INDEX content_translations_key ON content_translations (
    establishment_id, lang, kind, COALESCE(category_id, item_id, tag_id, button_id, 0),
    field, group_name, option_name);
-- Cascading deletes from the source tables.
CREATE INDEX content_translations_item ON content_translations (item_id)
    WHERE item_id IS NOT NULL;
CREATE INDEX content_translations_category ON content_translations (category_id)
    WHERE category_id IS NOT NULL;
CREATE INDEX content_translations_tag ON content_translations (tag_id)
    WHERE tag_id IS NOT NULL;
CREATE INDEX content_translations_button ON content_translations (button_id)
    WHERE button_id IS NOT NULL;

-- A counter per establishment that every change of its translations advances,
-- cascades from deleted menu records and buttons included, so that a reader
-- can keep the translations it has read until the counter moves. The cascade
-- of an establishment's own deletion writes no counter for it.
CREATE TABLE content_translation_versions (
    establishment_id INTEGER PRIMARY KEY REFERENCES establishments(id) ON DELETE CASCADE,
    version          INTEGER NOT NULL
);
CREATE TRIGGER content_translations_version_insert AFTER INSERT ON content_translations
BEGIN
    INSERT INTO content_translation_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER content_translations_version_update AFTER UPDATE ON content_translations
BEGIN
    INSERT INTO content_translation_versions (establishment_id, version)
        SELECT OLD.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = OLD.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
    INSERT INTO content_translation_versions (establishment_id, version)
        SELECT NEW.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;
CREATE TRIGGER content_translations_version_delete AFTER DELETE ON content_translations
BEGIN
    INSERT INTO content_translation_versions (establishment_id, version)
        SELECT OLD.establishment_id, 1 WHERE EXISTS (SELECT 1 FROM establishments WHERE id = OLD.establishment_id)
        ON CONFLICT (establishment_id) DO UPDATE SET version = version + 1;
END;

-- Language of the guest page a row was created from; '' when the page gave none or
-- staff entered the row. Written once at creation. The change-sequence triggers of
-- these tables list their columns, so writing client_lang never advances them.
ALTER TABLE calls ADD COLUMN client_lang TEXT NOT NULL DEFAULT ''
    CHECK (length(client_lang) <= 12);
ALTER TABLE orders ADD COLUMN client_lang TEXT NOT NULL DEFAULT ''
    CHECK (length(client_lang) <= 12);
ALTER TABLE web_orders ADD COLUMN client_lang TEXT NOT NULL DEFAULT ''
    CHECK (length(client_lang) <= 12);
