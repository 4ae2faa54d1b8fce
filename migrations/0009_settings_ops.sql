-- Adds the operational settings mirrored in establishments (call expiry,
-- late and critical thresholds, months of call history) and the reason a
-- call was closed without being attended.

ALTER TABLE establishments ADD COLUMN auto_close_minutes INTEGER NOT NULL DEFAULT 120;
ALTER TABLE establishments ADD COLUMN late_minutes INTEGER NOT NULL DEFAULT 3;
ALTER TABLE establishments ADD COLUMN critical_minutes INTEGER NOT NULL DEFAULT 6;
ALTER TABLE establishments ADD COLUMN history_months INTEGER NOT NULL DEFAULT 24;

ALTER TABLE calls ADD COLUMN close_reason TEXT
    CHECK (close_reason IN ('expired', 'released', 'table_disabled'));
