-- iFood negotiations: the inbox keeps the canonical metadata of dispute, settlement and
-- revision events; one row per dispute holds the offer, iFood's outcome and the staff answer
-- with its send queue.

ALTER TABLE ifood_event_inbox ADD COLUMN metadata TEXT NOT NULL DEFAULT ''
  CHECK (length(metadata) <= 32768 AND (metadata = '' OR json_valid(metadata)));

CREATE TABLE ifood_negotiations (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  merchant_id TEXT NOT NULL CHECK (length(merchant_id) = 36),
  order_id TEXT NOT NULL CHECK (length(order_id) = 36),
  dispute_id TEXT NOT NULL CHECK (length(dispute_id) = 36),
  offer TEXT CHECK (offer IS NULL OR json_valid(offer)),
  offer_at TEXT NOT NULL DEFAULT '',
  expires_at TEXT NOT NULL DEFAULT '',
  settlement_at TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'OPEN'
    CHECK (status IN ('OPEN', 'ACCEPTED', 'REJECTED', 'ALTERNATIVE_REPLIED', 'EXPIRED')),
  response TEXT NOT NULL DEFAULT '' CHECK (response IN ('', 'queued', 'sent', 'failed')),
  decision TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(decision)),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  next_at TEXT NOT NULL DEFAULT '',
  UNIQUE (establishment_id, merchant_id, dispute_id)
);
-- Answers waiting to be sent, for open disputes only.
CREATE INDEX ifood_negotiations_queue
  ON ifood_negotiations(establishment_id, merchant_id, next_at, id)
  WHERE response = 'queued' AND status = 'OPEN';
