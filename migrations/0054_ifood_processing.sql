-- iFood event inbox, its per-event processing state, and the queue of commands sent back
-- to iFood (one row per ticket and action).

-- Events as polled, stored before they are acknowledged. Ids are lower-case UUIDs;
-- created_at is RFC 3339 UTC text with exactly nine fraction digits, so that text order is time order.
CREATE TABLE ifood_event_inbox (
  id TEXT PRIMARY KEY CHECK (length(id) = 36),
  merchant_id TEXT NOT NULL CHECK (length(merchant_id) = 36),
  order_id TEXT NOT NULL CHECK (length(order_id) IN (0, 36)),
  code TEXT NOT NULL CHECK (length(code) BETWEEN 1 AND 128),
  full_code TEXT NOT NULL CHECK (length(full_code) <= 128),
  created_at TEXT NOT NULL CHECK (length(created_at) BETWEEN 20 AND 30)
) STRICT, WITHOUT ROWID;
CREATE INDEX ifood_events_by_merchant ON ifood_event_inbox(merchant_id, created_at, id);

-- At most one row per event, created at its first attempt; next_at is UTC text with nine
-- fraction digits.
CREATE TABLE ifood_event_processing (
  id TEXT PRIMARY KEY REFERENCES ifood_event_inbox(id) ON DELETE CASCADE,
  done INTEGER NOT NULL CHECK (done IN (0, 1)),
  attempts INTEGER NOT NULL CHECK (attempts >= 0),
  next_at TEXT NOT NULL
);

CREATE TABLE ifood_commands (
  id INTEGER PRIMARY KEY,
  ticket_id INTEGER NOT NULL REFERENCES ifood_tickets(id) ON DELETE CASCADE,
  action TEXT NOT NULL CHECK (action IN ('confirm', 'start', 'ready', 'dispatch', 'cancel')),
  value TEXT NOT NULL DEFAULT '' CHECK (length(value) <= 128),
  state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'sent', 'failed', 'obsolete')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  next_at TEXT NOT NULL,
  UNIQUE (ticket_id, action)
);
CREATE INDEX ifood_commands_by_due ON ifood_commands(state, next_at, id);
