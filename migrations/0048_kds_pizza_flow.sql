-- Pizza flow: stations whose new lines go through assembly, oven and packing,
-- and the step each order line is at ('' when the line is not in the flow).

ALTER TABLE production_stations ADD COLUMN pizza_flow INTEGER NOT NULL DEFAULT 0 CHECK (pizza_flow IN (0, 1));

ALTER TABLE order_items ADD COLUMN production_step TEXT NOT NULL DEFAULT ''
  CHECK (production_step IN ('', 'assembly', 'oven', 'packing'));
