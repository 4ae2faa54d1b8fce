-- Vouchers rebuilt so that deleting a survey customer keeps their vouchers: customer_id is
-- set to null instead of deleting the row, and a birthday voucher needs only its year.
-- Every row is copied unchanged.

CREATE TABLE vouchers_b29 (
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
  customer_id INTEGER REFERENCES customers(id) ON DELETE SET NULL,
  birthday_year INTEGER,
  CHECK (kind <> 'draw' OR response_id IS NOT NULL),
  CHECK (kind <> 'birthday' OR birthday_year IS NOT NULL),
  UNIQUE (establishment_id, customer_id, birthday_year, kind)
);

INSERT INTO vouchers_b29
  (id, establishment_id, response_id, prize_id, code, created_at, expires_at,
   redeemed_at, redeemed_by, kind, customer_id, birthday_year)
SELECT id, establishment_id, response_id, prize_id, code, created_at, expires_at,
       redeemed_at, redeemed_by, kind, customer_id, birthday_year
FROM vouchers;

DROP TABLE vouchers;
ALTER TABLE vouchers_b29 RENAME TO vouchers;

CREATE INDEX voucher_prize_day ON vouchers(prize_id, created_at);
