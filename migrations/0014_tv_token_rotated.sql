-- When the TV link was last replaced; '' when never.
ALTER TABLE establishments ADD COLUMN tv_token_rotated_at TEXT NOT NULL DEFAULT '';
UPDATE establishments SET tv_token_rotated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now');
