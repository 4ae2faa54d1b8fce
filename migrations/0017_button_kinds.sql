-- Rebuilds call_buttons with the kinds menu, link and survey and a url column
-- (the address a link button opens), and seeds the menu button and the
-- (inactive) survey button of every establishment, with the trigger
-- survey_buttons_seed for new establishments.
--
-- The rebuild copies every row with its id. Dropping the old table would set
-- calls.button_id to NULL through its ON DELETE SET NULL action (foreign keys
-- are on while migrations run), so the calls' button references are kept
-- aside first and put back once the new table carries the old name. While
-- they are null, two open calls of one table made with different buttons
-- would collide in calls_open, so that index is set aside meanwhile too.

CREATE TEMP TABLE call_button_refs (
    call_id   INTEGER PRIMARY KEY,
    button_id INTEGER NOT NULL
);
INSERT INTO call_button_refs (call_id, button_id)
SELECT id, button_id FROM calls WHERE button_id IS NOT NULL;

CREATE TABLE call_buttons_new (
    id                INTEGER PRIMARY KEY,
    establishment_id  INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    url               TEXT NOT NULL DEFAULT '',
    kind              TEXT NOT NULL
                      CHECK (kind IN ('waiter', 'bill', 'custom', 'menu', 'link', 'survey')),
    label             TEXT NOT NULL,
    subtitle          TEXT NOT NULL DEFAULT '',
    icon              TEXT NOT NULL DEFAULT 'bell',
    color             TEXT,
    requires_presence INTEGER DEFAULT 0,
    active            INTEGER DEFAULT 1,
    sort_order        INTEGER DEFAULT 0,
    created_at        TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    deleted_at        TEXT
);

INSERT INTO call_buttons_new (id, establishment_id, kind, label, subtitle, icon, color,
                              requires_presence, active, sort_order, created_at, deleted_at)
SELECT id, establishment_id, kind, label, subtitle, icon, color,
       requires_presence, active, sort_order, created_at, deleted_at
  FROM call_buttons;

DROP INDEX calls_open;
DROP TABLE call_buttons;
ALTER TABLE call_buttons_new RENAME TO call_buttons;

UPDATE calls
   SET button_id = (SELECT r.button_id FROM call_button_refs r WHERE r.call_id = calls.id)
 WHERE id IN (SELECT call_id FROM call_button_refs);
DROP TABLE call_button_refs;

CREATE UNIQUE INDEX calls_open ON calls(table_id, ifnull(button_id, 0), type)
    WHERE status IN ('pending', 'acknowledged');

-- At most one waiter button and one bill button per establishment.
CREATE UNIQUE INDEX call_buttons_builtin ON call_buttons(establishment_id, kind)
    WHERE kind IN ('waiter', 'bill');

-- The menu and survey buttons of every existing establishment.
INSERT INTO call_buttons (establishment_id, kind, label, subtitle, icon, sort_order, active)
SELECT id, 'menu', 'Ver cardápio', 'Explore os sabores da casa', 'book', 2, 1
  FROM establishments;
INSERT INTO call_buttons (establishment_id, kind, label, subtitle, icon, sort_order, active)
SELECT id, 'survey', 'Avalie e ganhe', 'Sua opinião ajuda a melhorar', 'gift', 3, 0
  FROM establishments;

-- And of every new one (the waiter and bill buttons are inserted by the code
-- that creates the establishment).
CREATE TRIGGER survey_buttons_seed AFTER INSERT ON establishments
BEGIN
    INSERT INTO call_buttons (establishment_id, kind, label, subtitle, icon, sort_order, active)
    VALUES (NEW.id, 'menu', 'Ver cardápio', 'Explore os sabores da casa', 'book', 2, 1),
           (NEW.id, 'survey', 'Avalie e ganhe', 'Sua opinião ajuda a melhorar', 'gift', 3, 0);
END;
