-- Rewrites every stored instant into the millisecond UTC form
-- (2025-03-09T18:05:07.120Z) so that instants compare as text. A value SQLite
-- cannot read is left as it is.

UPDATE establishments SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE users SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE sessions SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', created_at) IS NOT NULL;

UPDATE sessions SET expires_at = strftime('%Y-%m-%dT%H:%M:%fZ', expires_at)
 WHERE strftime('%Y-%m-%dT%H:%M:%fZ', expires_at) IS NOT NULL;
