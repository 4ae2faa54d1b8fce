-- Creates the service tables (with their public QR tokens) and the waiter
-- calls made from them. A table may have at most one open call of each type.

CREATE TABLE tables (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    label            TEXT NOT NULL,
    public_token     TEXT NOT NULL UNIQUE,
    active           INTEGER DEFAULT 1 CHECK (active IN (0, 1)),
    created_at       TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    UNIQUE (establishment_id, label)
);

CREATE TABLE calls (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    table_id         INTEGER NOT NULL REFERENCES tables(id) ON DELETE CASCADE,
    type             TEXT NOT NULL CHECK (type IN ('waiter', 'bill')),
    status           TEXT NOT NULL DEFAULT 'pending'
                     CHECK (status IN ('pending', 'acknowledged', 'done')),
    created_at       TEXT NOT NULL,
    acknowledged_at  TEXT,
    acknowledged_by  INTEGER REFERENCES users(id) ON DELETE SET NULL,
    completed_at     TEXT,
    completed_by     INTEGER REFERENCES users(id) ON DELETE SET NULL
);

-- One open (pending or acknowledged) call per table and type.
CREATE UNIQUE INDEX calls_open ON calls(table_id, type)
    WHERE status IN ('pending', 'acknowledged');

-- Listings of an establishment's calls by state.
CREATE INDEX calls_est_status ON calls(establishment_id, status, created_at);
