-- Preset cover and logo of the establishment's branding ('' for none).
ALTER TABLE establishments ADD COLUMN cover_preset TEXT NOT NULL DEFAULT '';
ALTER TABLE establishments ADD COLUMN logo_preset TEXT NOT NULL DEFAULT '';
