-- Adds establishments.day_start_hour: the hour (0 to 23) at which the
-- establishment's operational day starts.

ALTER TABLE establishments ADD COLUMN day_start_hour INTEGER NOT NULL DEFAULT 0
    CHECK (day_start_hour BETWEEN 0 AND 23);
