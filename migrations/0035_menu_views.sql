-- Anonymous menu-view counts: one counter per establishment, UTC hour (key such as
-- 2025-03-01T14) and origin ('table' QR link or the establishment's 'link'). Nothing about
-- the visitor is stored.
CREATE TABLE menu_views (
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  hour TEXT NOT NULL CHECK (length(hour) = 13),
  source TEXT NOT NULL CHECK (source IN ('table', 'link')),
  views INTEGER NOT NULL DEFAULT 0 CHECK (views >= 0),
  PRIMARY KEY (establishment_id, hour, source)
) WITHOUT ROWID;
