-- Waitlist: the establishment's join link and pause flag, the queue entries,
-- the ticket-number counters per service date, and the per-establishment
-- change sequence kept in step by triggers on the entries.

-- Join link of the establishment: NULL while the link is switched off.
ALTER TABLE establishments ADD COLUMN waitlist_token TEXT;
CREATE UNIQUE INDEX establishments_waitlist_token
  ON establishments(waitlist_token) WHERE waitlist_token IS NOT NULL;
-- Instant of the last change of the join token (also when it was switched off).
ALTER TABLE establishments ADD COLUMN waitlist_token_rotated_at TEXT;
-- Joins through the link are paused (staff can still add groups).
ALTER TABLE establishments ADD COLUMN waitlist_paused INTEGER NOT NULL DEFAULT 0
  CHECK (waitlist_paused IN (0, 1));

-- One row per group in the queue.
CREATE TABLE waitlist_entries (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  service_date TEXT NOT NULL,
  number INTEGER NOT NULL CHECK (number > 0),
  public_token TEXT,
  status TEXT NOT NULL DEFAULT 'waiting'
    CHECK (status IN ('waiting', 'called', 'seated', 'cancelled', 'no_show', 'expired')),
  source TEXT NOT NULL DEFAULT 'qr' CHECK (source IN ('qr', 'staff')),
  party_size INTEGER NOT NULL CHECK (party_size BETWEEN 1 AND 99),
  sector_id INTEGER REFERENCES sectors(id) ON DELETE SET NULL,
  priority INTEGER NOT NULL DEFAULT 0 CHECK (priority IN (0, 1, 2)),
  priority_requested INTEGER NOT NULL DEFAULT 0 CHECK (priority_requested IN (0, 1)),
  customer_name TEXT NOT NULL DEFAULT '',
  customer_phone TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  client_id TEXT NOT NULL DEFAULT '',
  close_reason TEXT NOT NULL DEFAULT '',
  consent_at TEXT,
  called_at TEXT,
  deadline_at TEXT,
  extended_at TEXT,
  coming_at TEXT,
  seated_at TEXT,
  closed_at TEXT,
  erase_after TEXT,
  erased_at TEXT,
  ahead_at_join INTEGER NOT NULL DEFAULT 0 CHECK (ahead_at_join >= 0),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  called_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  closed_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  call_count INTEGER NOT NULL DEFAULT 0 CHECK (call_count >= 0),
  table_id INTEGER REFERENCES tables(id) ON DELETE SET NULL,
  change_seq INTEGER NOT NULL DEFAULT 0,
  UNIQUE (establishment_id, service_date, number)
);

-- Ticket links are unique across establishments; a revoked link is NULL.
CREATE UNIQUE INDEX waitlist_entries_token
  ON waitlist_entries(public_token) WHERE public_token IS NOT NULL;
CREATE INDEX waitlist_entries_open
  ON waitlist_entries(establishment_id, created_at) WHERE status IN ('waiting', 'called');
CREATE INDEX waitlist_entries_created
  ON waitlist_entries(establishment_id, created_at);
CREATE INDEX waitlist_entries_seated
  ON waitlist_entries(establishment_id, seated_at) WHERE seated_at IS NOT NULL;
CREATE INDEX waitlist_entries_deadline
  ON waitlist_entries(deadline_at) WHERE deadline_at IS NOT NULL;
CREATE INDEX waitlist_entries_erase
  ON waitlist_entries(erase_after) WHERE erase_after IS NOT NULL;

-- Last ticket number handed out per establishment and service date.
CREATE TABLE waitlist_counters (
  establishment_id INTEGER REFERENCES establishments(id) ON DELETE CASCADE,
  service_date TEXT,
  value INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (establishment_id, service_date)
) WITHOUT ROWID;

-- Change sequence of each establishment's waitlist (the snapshots' watermark).
CREATE TABLE waitlist_sequences (
  establishment_id INTEGER PRIMARY KEY REFERENCES establishments(id) ON DELETE CASCADE,
  value INTEGER NOT NULL DEFAULT 0
);

-- A new entry advances the sequence and carries the new value.
CREATE TRIGGER waitlist_sequence_insert
AFTER INSERT ON waitlist_entries
BEGIN
  INSERT INTO waitlist_sequences (establishment_id, value)
    VALUES (NEW.establishment_id, 1)
    ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
  UPDATE waitlist_entries
    SET change_seq = (SELECT value FROM waitlist_sequences
                      WHERE establishment_id = NEW.establishment_id)
    WHERE id = NEW.id;
END;

-- An update of a visible column does the same. change_seq itself is not in
-- the list, so the trigger's own update does not fire it again. The sequence
-- row is only (re)created for an establishment that still exists: deleting an
-- establishment deletes its users, sectors and tables, which sets columns of
-- its entries to NULL possibly after its sequence row is gone, and creating
-- that row again would make the whole deletion fail on its foreign key.
CREATE TRIGGER waitlist_sequence_update
AFTER UPDATE OF status, party_size, sector_id, priority, priority_requested,
  customer_name, customer_phone, consent_at, note, client_id, public_token,
  created_by, called_at, called_by, call_count, deadline_at, extended_at,
  coming_at, table_id, seated_at, closed_at, closed_by, close_reason,
  erase_after, erased_at
ON waitlist_entries
BEGIN
  INSERT INTO waitlist_sequences (establishment_id, value)
    SELECT NEW.establishment_id, 1
    WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
    ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
  UPDATE waitlist_entries
    SET change_seq = COALESCE((SELECT value FROM waitlist_sequences
                               WHERE establishment_id = NEW.establishment_id), change_seq)
    WHERE id = NEW.id;
END;

-- A deleted entry advances an existing sequence only.
CREATE TRIGGER waitlist_sequence_delete
AFTER DELETE ON waitlist_entries
BEGIN
  UPDATE waitlist_sequences SET value = value + 1
    WHERE establishment_id = OLD.establishment_id;
END;
