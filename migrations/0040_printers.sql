-- Network thermal printing: printers, the printer of each production station, the
-- print queue, the order items already sent on a station ticket, and the marks of
-- new orders waiting for their automatic tickets.

-- A network thermal printer with its connection settings and its failure state.
CREATE TABLE printers (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    name             TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 60),
    host             TEXT NOT NULL CHECK (length(host) BETWEEN 1 AND 253),
    port             INTEGER NOT NULL DEFAULT 9100 CHECK (port BETWEEN 1 AND 65535),
    paper_mm         INTEGER NOT NULL DEFAULT 80 CHECK (paper_mm IN (58, 80)),
    columns          INTEGER NOT NULL DEFAULT 48 CHECK (columns BETWEEN 24 AND 64),
    codepage         TEXT NOT NULL DEFAULT 'cp860' CHECK (codepage IN ('cp860', 'cp850', 'ascii')),
    cut              INTEGER NOT NULL DEFAULT 1 CHECK (cut IN (0, 1)),
    copies           INTEGER NOT NULL DEFAULT 1 CHECK (copies BETWEEN 1 AND 3),
    confirm_close    INTEGER NOT NULL DEFAULT 1 CHECK (confirm_close IN (0, 1)),
    active           INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    failures         INTEGER NOT NULL DEFAULT 0 CHECK (failures >= 0),
    retry_at         TEXT,
    failing_since    TEXT,
    last_error       TEXT NOT NULL DEFAULT '',
    last_error_at    TEXT,
    last_ok_at       TEXT,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

-- No two printers of one establishment share a name, ignoring ASCII letter case.
CREATE UNIQUE INDEX printers_name ON printers (establishment_id, name COLLATE NOCASE);

-- The printer of each production station (at most one per station).
CREATE TABLE printer_routes (
    station_id       INTEGER PRIMARY KEY REFERENCES production_stations(id) ON DELETE CASCADE,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    printer_id       INTEGER NOT NULL REFERENCES printers(id) ON DELETE CASCADE,
    auto             INTEGER NOT NULL DEFAULT 0 CHECK (auto IN (0, 1)),
    updated_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE INDEX printer_routes_est ON printer_routes (establishment_id);
CREATE INDEX printer_routes_printer ON printer_routes (printer_id);

-- The print queue. A job keeps its paper as a JSON line document, rendered into
-- printer bytes only when it is sent; its id is the queue order of its printer.
CREATE TABLE print_jobs (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    printer_id       INTEGER NOT NULL REFERENCES printers(id) ON DELETE CASCADE,
    kind             TEXT NOT NULL CHECK (kind IN ('ticket', 'cancel', 'bill', 'close', 'test')),
    order_id         INTEGER REFERENCES orders(id) ON DELETE SET NULL,
    station_id       INTEGER REFERENCES production_stations(id) ON DELETE SET NULL,
    bill_id          INTEGER REFERENCES bills(id) ON DELETE SET NULL,
    title            TEXT NOT NULL DEFAULT '' CHECK (length(title) <= 120),
    document         TEXT NOT NULL,
    reprint          INTEGER NOT NULL DEFAULT 0 CHECK (reprint IN (0, 1)),
    status           TEXT NOT NULL DEFAULT 'pending'
                     CHECK (status IN ('pending', 'printed', 'failed', 'discarded')),
    attempts         INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    last_error       TEXT NOT NULL DEFAULT '',
    requested_by     INTEGER REFERENCES users(id) ON DELETE SET NULL,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    printed_at       TEXT
);

-- Next job and pending counts of a printer.
CREATE INDEX print_jobs_pending ON print_jobs (printer_id, id) WHERE status = 'pending';
-- Newest jobs of an establishment.
CREATE INDEX print_jobs_recent ON print_jobs (establishment_id, id);
-- Purge by age.
CREATE INDEX print_jobs_created ON print_jobs (created_at);

-- Order items that have already gone out on a station ticket; an item keeps its
-- first record. cancel_printed_at is set once its cancel notice was queued.
CREATE TABLE print_order_items (
    order_item_id     INTEGER PRIMARY KEY REFERENCES order_items(id) ON DELETE CASCADE,
    establishment_id  INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    order_id          INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
    station_id        INTEGER REFERENCES production_stations(id) ON DELETE SET NULL,
    printed_at        TEXT NOT NULL,
    cancel_printed_at TEXT
);

CREATE INDEX print_order_items_order ON print_order_items (order_id);
-- Printed items that may still need a cancel notice.
CREATE INDEX print_order_items_waiting ON print_order_items (establishment_id, printed_at)
    WHERE cancel_printed_at IS NULL;

-- New orders waiting for their automatic station tickets (one mark per order).
CREATE TABLE print_order_marks (
    order_id         INTEGER PRIMARY KEY REFERENCES orders(id) ON DELETE CASCADE,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    created_at       TEXT NOT NULL
);

CREATE INDEX print_order_marks_est ON print_order_marks (establishment_id, created_at);
