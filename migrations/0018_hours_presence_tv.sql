-- Adds establishments.presence_mode, the opening hours (seven rows per
-- establishment, kept by the trigger opening_hours_seed), the guests'
-- presence sessions, the device sessions of TV and kitchen screens, and the
-- names recorded on calls acknowledged or completed on a TV board.

ALTER TABLE establishments ADD COLUMN presence_mode TEXT NOT NULL DEFAULT 'basic'
    CHECK (presence_mode IN ('basic', 'wifi', 'wifi_or_gps', 'strict'));

-- One row per weekday (0 Sunday .. 6 Saturday); the defaults read as open all day.
CREATE TABLE opening_hours (
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    weekday          INTEGER NOT NULL CHECK (weekday BETWEEN 0 AND 6),
    opens            TEXT DEFAULT '00:00',
    closes           TEXT DEFAULT '23:59',
    closed           INTEGER DEFAULT 0 CHECK (closed IN (0, 1)),
    PRIMARY KEY (establishment_id, weekday)
);

INSERT INTO opening_hours (establishment_id, weekday)
SELECT e.id, d.column1
  FROM establishments e,
       (VALUES (0), (1), (2), (3), (4), (5), (6)) d;

CREATE TRIGGER opening_hours_seed AFTER INSERT ON establishments
BEGIN
    INSERT INTO opening_hours (establishment_id, weekday)
    VALUES (NEW.id, 0), (NEW.id, 1), (NEW.id, 2), (NEW.id, 3),
           (NEW.id, 4), (NEW.id, 5), (NEW.id, 6);
END;

-- A guest browser that received a presence token (only its SHA-256 is kept).
CREATE TABLE client_presence_sessions (
    token_hash TEXT PRIMARY KEY,
    issued_at  TEXT
);

-- Device sessions of link-opened screens (only the token's SHA-256 is kept).
-- user_id is the waiter whose PIN opened it, NULL for the room PIN.
CREATE TABLE tv_device_sessions (
    token_hash TEXT PRIMARY KEY,
    tv_token   TEXT NOT NULL,
    user_id    INTEGER REFERENCES users(id) ON DELETE CASCADE,
    expires_at TEXT NOT NULL
);

ALTER TABLE calls ADD COLUMN tv_actor TEXT NOT NULL DEFAULT '';
ALTER TABLE calls ADD COLUMN tv_completed_actor TEXT NOT NULL DEFAULT '';
