-- Public token of the establishment's TV link; absent means no TV link.
ALTER TABLE establishments ADD COLUMN tv_token TEXT;
CREATE UNIQUE INDEX establishments_tv_token ON establishments(tv_token) WHERE tv_token IS NOT NULL;
