-- Adds the branding columns of establishments, sectors (with tables.sector_id),
-- call buttons with the built-in waiter and bill buttons, the button of each
-- call, users.pin_hash and the authorised networks of an establishment.

-- Identity and branding shown on the guest's table page.
ALTER TABLE establishments ADD COLUMN brand_color TEXT;
ALTER TABLE establishments ADD COLUMN logo_path TEXT;
ALTER TABLE establishments ADD COLUMN cover_path TEXT;
ALTER TABLE establishments ADD COLUMN welcome_title TEXT;
ALTER TABLE establishments ADD COLUMN welcome_subtitle TEXT;

-- Service areas that group tables.
CREATE TABLE sectors (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    name             TEXT NOT NULL,
    sort_order       INTEGER NOT NULL DEFAULT 0,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    UNIQUE (establishment_id, name)
);

-- A deleted sector leaves its tables without a sector.
ALTER TABLE tables ADD COLUMN sector_id INTEGER REFERENCES sectors(id) ON DELETE SET NULL;

-- The buttons of the public table page.
CREATE TABLE call_buttons (
    id                INTEGER PRIMARY KEY,
    establishment_id  INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    kind              TEXT NOT NULL CHECK (kind IN ('waiter', 'bill', 'custom')),
    label             TEXT NOT NULL,
    subtitle          TEXT NOT NULL DEFAULT '',
    icon              TEXT NOT NULL DEFAULT 'bell',
    color             TEXT,
    requires_presence INTEGER DEFAULT 0,
    active            INTEGER DEFAULT 1,
    sort_order        INTEGER DEFAULT 0,
    created_at        TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

-- At most one waiter button and one bill button per establishment.
CREATE UNIQUE INDEX call_buttons_builtin ON call_buttons(establishment_id, kind)
    WHERE kind IN ('waiter', 'bill');

-- The two built-in buttons of every existing establishment. New
-- establishments get them from the code that creates the establishment,
-- so there is deliberately no trigger for these two.
INSERT INTO call_buttons (establishment_id, kind, label, subtitle, icon, sort_order)
SELECT id, 'waiter', 'Chamar garçom', 'Um atendente vem até você', 'bell', 0
  FROM establishments;
INSERT INTO call_buttons (establishment_id, kind, label, subtitle, icon, sort_order)
SELECT id, 'bill', 'Pedir a conta', 'Pagamento na mesa', 'credit-card', 1
  FROM establishments;

-- The button a call was made with, and its label frozen at creation.
ALTER TABLE calls ADD COLUMN button_id INTEGER REFERENCES call_buttons(id) ON DELETE SET NULL;
ALTER TABLE calls ADD COLUMN button_label TEXT NOT NULL DEFAULT '';

-- Calls made before buttons existed were made with the built-in button of
-- their type: link them to it, so that an open call keeps blocking a second
-- open call of the same button.
UPDATE calls
   SET button_id = (SELECT b.id FROM call_buttons b
                     WHERE b.establishment_id = calls.establishment_id
                       AND b.kind = calls.type),
       button_label = (SELECT b.label FROM call_buttons b
                        WHERE b.establishment_id = calls.establishment_id
                          AND b.kind = calls.type);

-- One open call per table, button and type (no button counts as 0).
DROP INDEX calls_open;
CREATE UNIQUE INDEX calls_open ON calls(table_id, ifnull(button_id, 0), type)
    WHERE status IN ('pending', 'acknowledged');

-- Bcrypt hash of a waiter's PIN.
ALTER TABLE users ADD COLUMN pin_hash TEXT;

-- Address ranges that prove a guest is on the premises.
CREATE TABLE authorized_networks (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    label            TEXT NOT NULL,
    cidr             TEXT NOT NULL,
    active           INTEGER NOT NULL DEFAULT 1,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    UNIQUE (establishment_id, cidr)
);
