-- Outgoing webhooks: the destinations registered per establishment and the durable
-- outbox of deliveries, one row per event and destination.

-- A destination. The signing secret is stored only in sealed (encrypted) form.
-- events holds the subscribed event names between commas, with a comma at both ends
-- (",order.created,bill.closed,"; "," subscribes to nothing).
CREATE TABLE webhook_endpoints (
    id                INTEGER PRIMARY KEY,
    establishment_id  INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    name              TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 60),
    url               TEXT NOT NULL CHECK (length(url) BETWEEN 10 AND 2048),
    events            TEXT NOT NULL DEFAULT ','
                      CHECK (substr(events, 1, 1) = ',' AND substr(events, -1, 1) = ','),
    active            INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    paused_reason     TEXT NOT NULL DEFAULT '' CHECK (paused_reason IN ('', 'gone')),
    allow_lan         INTEGER NOT NULL DEFAULT 0 CHECK (allow_lan IN (0, 1)),
    secret_sealed     TEXT NOT NULL CHECK (length(secret_sealed) > 0),
    secret_rotated_at TEXT NOT NULL,
    created_at        TEXT NOT NULL,
    created_by        INTEGER REFERENCES users(id) ON DELETE SET NULL,
    updated_at        TEXT NOT NULL,
    last_success_at   TEXT,
    last_failure_at   TEXT,
    last_error        TEXT NOT NULL DEFAULT '',
    failure_streak    INTEGER NOT NULL DEFAULT 0 CHECK (failure_streak >= 0)
);

CREATE INDEX webhook_endpoints_establishment ON webhook_endpoints (establishment_id, id);

-- The outbox. A delivery is pending exactly while it has a next attempt time.
CREATE TABLE webhook_deliveries (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    endpoint_id      INTEGER NOT NULL REFERENCES webhook_endpoints(id) ON DELETE CASCADE,
    message_id       TEXT NOT NULL CHECK (length(message_id) BETWEEN 1 AND 64),
    event            TEXT NOT NULL CHECK (length(event) BETWEEN 1 AND 40),
    payload          TEXT NOT NULL,
    dedupe_key       TEXT,
    status           TEXT NOT NULL DEFAULT 'pending'
                     CHECK (status IN ('pending', 'delivered', 'failed')),
    attempts         INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    next_attempt_at  TEXT,
    last_attempt_at  TEXT,
    last_status      INTEGER,
    last_error       TEXT NOT NULL DEFAULT '',
    last_duration_ms INTEGER,
    created_at       TEXT NOT NULL,
    delivered_at     TEXT,
    resend_of        INTEGER REFERENCES webhook_deliveries(id) ON DELETE SET NULL,
    CHECK ((status = 'pending') = (next_attempt_at IS NOT NULL))
);

-- One delivery per destination and dedupe key.
CREATE UNIQUE INDEX webhook_deliveries_dedupe ON webhook_deliveries (endpoint_id, dedupe_key)
    WHERE dedupe_key IS NOT NULL;
-- Due deliveries for the worker.
CREATE INDEX webhook_deliveries_due ON webhook_deliveries (next_attempt_at)
    WHERE status = 'pending';
-- Pending count per destination.
CREATE INDEX webhook_deliveries_pending ON webhook_deliveries (endpoint_id)
    WHERE status = 'pending';
CREATE INDEX webhook_deliveries_endpoint ON webhook_deliveries (endpoint_id, id);
CREATE INDEX webhook_deliveries_establishment ON webhook_deliveries (establishment_id, id);
-- Purge of finished deliveries by age.
CREATE INDEX webhook_deliveries_finished ON webhook_deliveries (created_at)
    WHERE status <> 'pending';
-- resend_of is a foreign key to this same table: without an index every deleted
-- delivery (purge, deletion of a destination) would scan the whole outbox for rows
-- that point back to it.
CREATE INDEX webhook_deliveries_resend ON webhook_deliveries (resend_of)
    WHERE resend_of IS NOT NULL;

-- Dedupe keys of purged deliveries. The purge copies a deleted delivery's key
-- here in the same transaction, so an event offered again after its delivery
-- was purged still finds its key; keys leave after 90 days. created_at is the
-- purged delivery's creation time.
CREATE TABLE webhook_dedupe (
    endpoint_id INTEGER NOT NULL REFERENCES webhook_endpoints(id) ON DELETE CASCADE,
    dedupe_key  TEXT NOT NULL,
    created_at  TEXT NOT NULL,
    PRIMARY KEY (endpoint_id, dedupe_key)
) WITHOUT ROWID;

CREATE INDEX webhook_dedupe_age ON webhook_dedupe (created_at);
