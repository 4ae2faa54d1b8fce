-- Archived staff accounts keep their row with deleted_at set.
ALTER TABLE users ADD COLUMN deleted_at TEXT;
