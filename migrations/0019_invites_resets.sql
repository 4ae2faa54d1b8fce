-- Creates the mailed account links: password resets and staff invitations
-- (only the SHA-256 of each link token is kept), and adds the preset cover
-- and logo of establishments.

CREATE TABLE password_resets (
    token_hash TEXT PRIMARY KEY,
    user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires_at TEXT NOT NULL,
    used_at    TEXT
);
CREATE INDEX password_resets_user ON password_resets(user_id);

CREATE TABLE invites (
    token_hash   TEXT PRIMARY KEY,
    user_id      INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    sector_id    INTEGER REFERENCES sectors(id) ON DELETE SET NULL,
    expires_at   TEXT NOT NULL,
    used_at      TEXT,
    cancelled_at TEXT
);
-- A person has at most one pending (neither used nor cancelled) invitation.
CREATE UNIQUE INDEX invites_pending_user ON invites(user_id)
    WHERE used_at IS NULL AND cancelled_at IS NULL;

ALTER TABLE establishments ADD COLUMN cover_preset TEXT NOT NULL DEFAULT '';
ALTER TABLE establishments ADD COLUMN logo_preset TEXT NOT NULL DEFAULT '';
