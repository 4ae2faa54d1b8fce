-- Birthday gift: survey_settings.birthday_prize_id (null turns the gift off) and vouchers
-- rebuilt with kind ('draw' or 'birthday'), customer and birthday year. Every existing
-- voucher is a draw voucher and is copied as such; one birthday voucher per customer and year.

ALTER TABLE survey_settings
  ADD COLUMN birthday_prize_id INTEGER REFERENCES prizes(id) ON DELETE SET NULL;

CREATE TABLE vouchers_b28 (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  response_id INTEGER UNIQUE REFERENCES survey_responses(id) ON DELETE CASCADE,
  prize_id INTEGER NOT NULL REFERENCES prizes(id),
  code TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  redeemed_at TEXT,
  redeemed_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  kind TEXT NOT NULL DEFAULT 'draw' CHECK (kind IN ('draw', 'birthday')),
  customer_id INTEGER REFERENCES customers(id) ON DELETE CASCADE,
  birthday_year INTEGER,
  CHECK (kind <> 'draw' OR response_id IS NOT NULL),
  CHECK (kind <> 'birthday' OR (customer_id IS NOT NULL AND birthday_year IS NOT NULL)),
  UNIQUE (establishment_id, customer_id, birthday_year, kind)
);

INSERT INTO vouchers_b28
  (id, establishment_id, response_id, prize_id, code, created_at, expires_at,
   redeemed_at, redeemed_by, kind, customer_id, birthday_year)
SELECT id, establishment_id, response_id, prize_id, code, created_at, expires_at,
       redeemed_at, redeemed_by, 'draw', NULL, NULL
FROM vouchers;

DROP TABLE vouchers;
ALTER TABLE vouchers_b28 RENAME TO vouchers;

CREATE INDEX voucher_prize_day ON vouchers(prize_id, created_at);
