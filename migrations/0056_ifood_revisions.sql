-- iFood order revisions: kitchen lines remember the iFood line they mirror (at most one
-- live line per iFood line and order), applied revision events are recorded once per
-- event, and pending revision events of an order are found through a partial inbox index.

ALTER TABLE order_items ADD COLUMN ifood_line_id TEXT;
CREATE UNIQUE INDEX ifood_active_order_line ON order_items(order_id, ifood_line_id)
  WHERE ifood_line_id IS NOT NULL AND status <> 'cancelled';

CREATE TABLE ifood_order_revisions (
  event_id TEXT PRIMARY KEY,
  ticket_id INTEGER NOT NULL REFERENCES ifood_tickets(id) ON DELETE CASCADE,
  changed_at TEXT NOT NULL
);
CREATE INDEX ifood_revisions_by_ticket ON ifood_order_revisions(ticket_id);

CREATE INDEX ifood_revision_inbox_by_order ON ifood_event_inbox(merchant_id, order_id)
  WHERE upper(code) IN ('OPA', 'ORDER_PATCHED') OR upper(full_code) = 'ORDER_PATCHED';
