-- Adds call_buttons.deleted_at: a deleted custom button keeps its row
-- (calls still point at it) and is marked with the deletion instant.

ALTER TABLE call_buttons ADD COLUMN deleted_at TEXT;
