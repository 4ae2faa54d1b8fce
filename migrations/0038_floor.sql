-- Creates the floor map: floor_plans (the grid of each sector, plus one for
-- the tables without a sector), floor_tables (placement and look of each
-- table, whose position is cleared by the trigger floor_tables_sector when
-- the table changes sector) and table_stays (stays of a bill at a table that
-- ended by a transfer or a merge, for the turnover report).

CREATE TABLE floor_plans (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    sector_id        INTEGER REFERENCES sectors(id) ON DELETE CASCADE,
    grid_cols        INTEGER NOT NULL DEFAULT 12 CHECK (grid_cols BETWEEN 4 AND 40),
    grid_rows        INTEGER NOT NULL DEFAULT 8 CHECK (grid_rows BETWEEN 4 AND 40),
    updated_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_by       INTEGER REFERENCES users(id) ON DELETE SET NULL
);
-- One plan per sector and one no-sector plan per establishment.
CREATE UNIQUE INDEX floor_plans_sector ON floor_plans(establishment_id, ifnull(sector_id, 0));

CREATE TABLE floor_tables (
    table_id         INTEGER PRIMARY KEY REFERENCES tables(id) ON DELETE CASCADE,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    pos_x            INTEGER,
    pos_y            INTEGER,
    width            INTEGER NOT NULL DEFAULT 2 CHECK (width BETWEEN 1 AND 6),
    height           INTEGER NOT NULL DEFAULT 2 CHECK (height BETWEEN 1 AND 6),
    shape            TEXT NOT NULL DEFAULT 'rect' CHECK (shape IN ('rect', 'round')),
    seats            INTEGER NOT NULL DEFAULT 0 CHECK (seats BETWEEN 0 AND 99),
    updated_at       TEXT NOT NULL,
    -- Unplaced (both NULL) or placed inside the largest grid.
    CHECK ((pos_x IS NULL AND pos_y IS NULL)
        OR (pos_x IS NOT NULL AND pos_y IS NOT NULL
            AND pos_x BETWEEN 0 AND 39 AND pos_y BETWEEN 0 AND 39))
);
CREATE INDEX floor_tables_est ON floor_tables(establishment_id);

-- A table that changes sector (also when its sector is deleted and sector_id
-- becomes NULL) leaves its old plan: it becomes unplaced, keeping its size,
-- shape and seats.
CREATE TRIGGER floor_tables_sector AFTER UPDATE OF sector_id ON tables
WHEN OLD.sector_id IS NOT NEW.sector_id
BEGIN
    UPDATE floor_tables SET pos_x = NULL, pos_y = NULL WHERE table_id = NEW.id;
END;

CREATE TABLE table_stays (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    table_id         INTEGER NOT NULL REFERENCES tables(id) ON DELETE CASCADE,
    bill_id          INTEGER NOT NULL REFERENCES bills(id) ON DELETE CASCADE,
    source_bill_id   INTEGER REFERENCES bills(id) ON DELETE SET NULL,
    reason           TEXT NOT NULL CHECK (reason IN ('transfer', 'merge')),
    people           INTEGER NOT NULL DEFAULT 1 CHECK (people BETWEEN 1 AND 999),
    started_at       TEXT NOT NULL,
    ended_at         TEXT NOT NULL,
    ended_by         INTEGER REFERENCES users(id) ON DELETE SET NULL
);
CREATE INDEX table_stays_ended ON table_stays(establishment_id, ended_at);
CREATE INDEX table_stays_bill ON table_stays(bill_id);
CREATE INDEX table_stays_source ON table_stays(source_bill_id) WHERE source_bill_id IS NOT NULL;
