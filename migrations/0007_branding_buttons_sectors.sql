-- Branding of the establishment (null reads as empty).
ALTER TABLE establishments ADD COLUMN brand_color TEXT;
ALTER TABLE establishments ADD COLUMN logo_path TEXT;
ALTER TABLE establishments ADD COLUMN cover_path TEXT;
ALTER TABLE establishments ADD COLUMN welcome_title TEXT;
ALTER TABLE establishments ADD COLUMN welcome_subtitle TEXT;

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
  created_at        TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
-- At most one waiter and one bill button per establishment.
CREATE UNIQUE INDEX call_buttons_builtin ON call_buttons(establishment_id, kind)
  WHERE kind IN ('waiter', 'bill');

-- The two built-in buttons of every existing establishment; new ones get
-- theirs when they are created.
INSERT INTO call_buttons (establishment_id, kind, label, subtitle, icon, sort_order)
  SELECT id, 'waiter', 'Chamar garçom', 'Um atendente vem até você', 'bell', 0 FROM establishments;
INSERT INTO call_buttons (establishment_id, kind, label, subtitle, icon, sort_order)
  SELECT id, 'bill', 'Pedir a conta', 'Pagamento na mesa', 'credit-card', 1 FROM establishments;

-- bcrypt hash of a waiter's PIN.
ALTER TABLE users ADD COLUMN pin_hash TEXT;
