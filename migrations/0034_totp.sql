-- Creates the two-step verification tables: user_totp (the sealed TOTP secret
-- of each enrolled person), user_recovery_codes (bcrypt hashes of the
-- one-time recovery codes) and login_challenges (the short-lived second step
-- of a login, kept only as the SHA-256 of its token), and the trigger
-- users_archive_totp that removes a person's two-step rows when the account
-- is archived.

CREATE TABLE user_totp (
    user_id          INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    secret_enc       TEXT NOT NULL,
    enabled_at       TEXT NOT NULL,
    last_step        INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX user_totp_establishment ON user_totp(establishment_id);

CREATE TABLE user_recovery_codes (
    id               INTEGER PRIMARY KEY,
    user_id          INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
    code_hash        TEXT NOT NULL,
    created_at       TEXT NOT NULL,
    used_at          TEXT
);
CREATE INDEX user_recovery_codes_user ON user_recovery_codes(user_id);

CREATE TABLE login_challenges (
    token_hash TEXT PRIMARY KEY,
    user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    next       TEXT NOT NULL DEFAULT '',
    attempts   INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
CREATE INDEX login_challenges_user ON login_challenges(user_id);

CREATE TRIGGER users_archive_totp AFTER UPDATE OF deleted_at ON users
WHEN NEW.deleted_at IS NOT NULL
BEGIN
    DELETE FROM user_totp WHERE user_id = NEW.id;
    DELETE FROM user_recovery_codes WHERE user_id = NEW.id;
    DELETE FROM login_challenges WHERE user_id = NEW.id;
END;
