-- Adds deleted_at to tables and users: a table or a staff account that has
-- history is archived (marked with the instant) instead of deleted.

ALTER TABLE tables ADD COLUMN deleted_at TEXT;
ALTER TABLE users ADD COLUMN deleted_at TEXT;

-- Soft deletion of survey questions and prizes: deleted_at marks a removed row, which keeps
-- its answers and vouchers but is no longer listed, asked or drawn.
ALTER TABLE survey_questions ADD COLUMN deleted_at TEXT;
ALTER TABLE prizes ADD COLUMN deleted_at TEXT;
