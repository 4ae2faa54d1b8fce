-- Token of the establishment's kitchen-display link.
ALTER TABLE establishments ADD COLUMN kds_token TEXT;
CREATE UNIQUE INDEX establishments_kds_token ON establishments(kds_token) WHERE kds_token IS NOT NULL;
