-- Reason typed by staff for a courier change; changes recorded before keep ''.
ALTER TABLE web_order_courier_changes ADD COLUMN reason TEXT NOT NULL DEFAULT ''
  CHECK (length(reason) <= 200);
