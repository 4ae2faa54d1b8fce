-- Own-fleet iFood deliveries: the courier assigned to each ticket, with dispatch and
-- delivery-code confirmation times. Dispatch commands still queued are failed, so that a
-- local courier is chosen before any dispatch is sent.

CREATE TABLE ifood_courier_assignments (
  ticket_id INTEGER PRIMARY KEY REFERENCES ifood_tickets(id) ON DELETE CASCADE,
  courier_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  assigned_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  assigned_at TEXT NOT NULL,
  dispatched_at TEXT,
  verified_at TEXT
);
CREATE INDEX ifood_courier_assignments_by_user
  ON ifood_courier_assignments(courier_id, ticket_id);

UPDATE ifood_commands SET state = 'failed'
WHERE action = 'dispatch' AND state = 'queued';
