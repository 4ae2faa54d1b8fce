-- Cash register: shifts with their opening float and closing, supplies and
-- withdrawals (immutable once written), the figures frozen per payment method
-- at closing, and the record of undone closings; plus indexes on payments and
-- bills for sums over a period.

-- A shift's period runs from opened_at (included) to closed_at (excluded).
CREATE TABLE cash_sessions (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'closed')),
  opening_float_cents INTEGER NOT NULL DEFAULT 0 CHECK (opening_float_cents >= 0),
  opened_at TEXT NOT NULL,
  opened_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  opened_by_name TEXT NOT NULL DEFAULT '',
  closed_at TEXT,
  closed_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  closed_by_name TEXT NOT NULL DEFAULT '',
  close_note TEXT NOT NULL DEFAULT '',
  blind_count INTEGER NOT NULL DEFAULT 0 CHECK (blind_count IN (0, 1)),
  tips_in_drawer INTEGER NOT NULL DEFAULT 1 CHECK (tips_in_drawer IN (0, 1)),
  reopen_count INTEGER NOT NULL DEFAULT 0 CHECK (reopen_count >= 0),
  -- open exactly while closed_at is not set; a closing never precedes the opening
  -- (instants are stored in one UTC text form, so text order is time order)
  CHECK ((status = 'open') = (closed_at IS NULL)),
  CHECK (closed_at IS NULL OR closed_at >= opened_at)
);

-- At most one open shift per establishment.
CREATE UNIQUE INDEX cash_sessions_open ON cash_sessions(establishment_id) WHERE status = 'open';
CREATE INDEX cash_sessions_est ON cash_sessions(establishment_id, opened_at);

CREATE TABLE cash_movements (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES cash_sessions(id) ON DELETE CASCADE,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('supply', 'withdrawal')),
  amount_cents INTEGER NOT NULL CHECK (amount_cents > 0),
  reason TEXT NOT NULL CHECK (trim(reason) <> ''),
  created_at TEXT NOT NULL,
  created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_by_name TEXT NOT NULL DEFAULT ''
);

CREATE INDEX cash_movements_session ON cash_movements(session_id);

-- Movements are recorded only on an open shift of the same establishment.
CREATE TRIGGER cash_movements_open_only
BEFORE INSERT ON cash_movements
WHEN NOT EXISTS (
  SELECT 1 FROM cash_sessions
  WHERE id = NEW.session_id AND establishment_id = NEW.establishment_id AND status = 'open'
)
BEGIN
  SELECT RAISE(ABORT, 'cash session is not open');
END;

-- A movement never changes; a wrong one is corrected by the opposite movement.
-- Only created_by may change (set to null when the user is deleted).
CREATE TRIGGER cash_movements_fixed
BEFORE UPDATE OF session_id, establishment_id, kind, amount_cents, reason, created_at,
  created_by_name ON cash_movements
BEGIN
  SELECT RAISE(ABORT, 'cash movement cannot change');
END;

-- Figures frozen at closing, one row per payment method; a null count means
-- the method was not counted (cash always is).
CREATE TABLE cash_session_totals (
  session_id INTEGER NOT NULL REFERENCES cash_sessions(id) ON DELETE CASCADE,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  method TEXT NOT NULL CHECK (method IN ('cash', 'pix', 'debit', 'credit', 'voucher', 'other')),
  payments INTEGER NOT NULL DEFAULT 0 CHECK (payments >= 0),
  amount_cents INTEGER NOT NULL DEFAULT 0 CHECK (amount_cents >= 0),
  tip_cents INTEGER NOT NULL DEFAULT 0 CHECK (tip_cents >= 0),
  expected_cents INTEGER NOT NULL,
  counted_cents INTEGER CHECK (counted_cents IS NULL OR counted_cents >= 0),
  PRIMARY KEY (session_id, method),
  CHECK (method <> 'cash' OR counted_cents IS NOT NULL)
) WITHOUT ROWID;

-- One row per undone closing, keeping what that closing had recorded.
CREATE TABLE cash_reopens (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES cash_sessions(id) ON DELETE CASCADE,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  reason TEXT NOT NULL CHECK (trim(reason) <> ''),
  reopened_at TEXT NOT NULL,
  reopened_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  reopened_by_name TEXT NOT NULL DEFAULT '',
  closed_at TEXT NOT NULL,
  closed_by_name TEXT NOT NULL DEFAULT '',
  close_note TEXT NOT NULL DEFAULT '',
  cash_expected_cents INTEGER NOT NULL,
  cash_counted_cents INTEGER NOT NULL,
  difference_cents INTEGER NOT NULL
);

CREATE INDEX cash_reopens_session ON cash_reopens(session_id);

-- Sums of payments and closed bills by period.
CREATE INDEX bill_payments_est_received ON bill_payments(establishment_id, received_at);
CREATE INDEX bill_payments_est_voided ON bill_payments(establishment_id, voided_at) WHERE voided_at IS NOT NULL;
CREATE INDEX bills_est_closed ON bills(establishment_id, closed_at) WHERE closed_at IS NOT NULL;
