-- One row per significant action. No foreign keys: an entry outlives its
-- user and its establishment. Establishment 0 marks an entry without one.
CREATE TABLE audit_log (
  id               INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL,
  user_id          INTEGER NULL,
  user_name        TEXT NOT NULL,
  action           TEXT NOT NULL,
  target           TEXT NOT NULL,
  detail           TEXT NOT NULL,
  ip               TEXT NOT NULL,
  created_at       TEXT NOT NULL
);
CREATE INDEX audit_log_establishment_created ON audit_log(establishment_id, created_at);
