-- Rewrites every instant stored so far into the millisecond UTC form
-- (2025-03-09T18:05:07.120Z) so that instants compare as text: those of the
-- core tables, of tables and calls, and of the menu. A value SQLite cannot
-- read as a date, and a null, is left as it is.

UPDATE establishments SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE users SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE sessions SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE sessions SET expires_at = strftime('%Y-%m-%dT%H:%M:%fZ', expires_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', expires_at) IS NOT NULL;

UPDATE tables SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE calls SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE calls SET acknowledged_at = strftime('%Y-%m-%dT%H:%M:%fZ', acknowledged_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', acknowledged_at) IS NOT NULL;

UPDATE calls SET completed_at = strftime('%Y-%m-%dT%H:%M:%fZ', completed_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', completed_at) IS NOT NULL;

UPDATE menu_categories SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE menu_categories SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', updated_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', updated_at) IS NOT NULL;

UPDATE menu_items SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE menu_items SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', updated_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', updated_at) IS NOT NULL;
