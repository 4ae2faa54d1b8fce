-- Adds calls.client_id (the guest's client token, so the guest can withdraw
-- their own call) and the close reason 'cancelled'. SQLite cannot widen a
-- CHECK constraint in place, so calls is rebuilt: every row and column is
-- copied and the indexes are created again. Nothing references calls, so
-- dropping the old table loses nothing.

CREATE TABLE calls_new (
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
    completed_by     INTEGER REFERENCES users(id) ON DELETE SET NULL,
    button_id        INTEGER REFERENCES call_buttons(id) ON DELETE SET NULL,
    button_label     TEXT NOT NULL DEFAULT '',
    client_id        TEXT,
    close_reason     TEXT
                     CHECK (close_reason IN ('expired', 'released', 'table_disabled', 'cancelled'))
);

INSERT INTO calls_new (id, establishment_id, table_id, type, status, created_at,
                       acknowledged_at, acknowledged_by, completed_at, completed_by,
                       button_id, button_label, close_reason)
SELECT id, establishment_id, table_id, type, status, created_at,
       acknowledged_at, acknowledged_by, completed_at, completed_by,
       button_id, button_label, close_reason
  FROM calls;

DROP TABLE calls;
ALTER TABLE calls_new RENAME TO calls;

CREATE UNIQUE INDEX calls_open ON calls(table_id, ifnull(button_id, 0), type)
    WHERE status IN ('pending', 'acknowledged');
CREATE INDEX calls_est_status ON calls(establishment_id, status, created_at);
CREATE INDEX calls_est_created ON calls(establishment_id, created_at);
