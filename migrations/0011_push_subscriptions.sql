-- Web push subscriptions of staff browsers: one row per browser endpoint, owned by one
-- user of one establishment. p256dh and auth are kept as the browser sent them because
-- every notice is encrypted to them.
CREATE TABLE push_subscriptions (
    id               INTEGER PRIMARY KEY,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    user_id          INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    endpoint         TEXT NOT NULL UNIQUE,
    p256dh           TEXT NOT NULL,
    auth             TEXT NOT NULL,
    user_agent       TEXT NOT NULL DEFAULT '',
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    last_ok_at       TEXT,
    failures         INTEGER NOT NULL DEFAULT 0
);

-- Subscriptions are counted and pruned per establishment and user.
CREATE INDEX push_subscriptions_est ON push_subscriptions (establishment_id, user_id);
