-- Satisfaction survey and loyalty: per-establishment survey settings, the survey
-- questions, survey customers (one per phone), responses with their answers, prizes and
-- draw vouchers. Every establishment gets its settings row, five questions and four
-- (paused) prizes, now for the existing ones and through the trigger survey_seed for
-- each new one.

CREATE TABLE survey_settings (
  establishment_id INTEGER PRIMARY KEY REFERENCES establishments(id) ON DELETE CASCADE,
  survey_enabled INTEGER NOT NULL DEFAULT 0,
  game_mode TEXT NOT NULL DEFAULT 'random'
    CHECK (game_mode IN ('random', 'scratch', 'boxes', 'wheel')),
  participation_rule TEXT NOT NULL DEFAULT 'per_phone_24h'
    CHECK (participation_rule IN ('per_phone_24h', 'per_table_2h', 'free')),
  reeval_hours INTEGER NOT NULL DEFAULT 24
    CHECK (reeval_hours BETWEEN 1 AND 8760)
);

CREATE TABLE survey_questions (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL CHECK (kind IN ('emoji5', 'nps', 'tags', 'text')),
  text TEXT NOT NULL,
  options TEXT,
  active INTEGER NOT NULL DEFAULT 1
);

-- Survey customers: guests who left a phone with consent. Not customer accounts.
CREATE TABLE customers (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  phone TEXT NOT NULL,
  name TEXT,
  birthday TEXT,
  accepts_promo INTEGER NOT NULL DEFAULT 0,
  consent_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  visits INTEGER NOT NULL DEFAULT 1,
  last_nps INTEGER,
  UNIQUE (establishment_id, phone)
);

CREATE TABLE survey_responses (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  table_id INTEGER REFERENCES tables(id) ON DELETE SET NULL,
  customer_id INTEGER REFERENCES customers(id) ON DELETE SET NULL,
  client_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  nps INTEGER,
  csat REAL
);
CREATE INDEX survey_response_period ON survey_responses(establishment_id, created_at);
CREATE INDEX survey_response_customer ON survey_responses(customer_id, created_at);
CREATE INDEX survey_response_table ON survey_responses(table_id, created_at);

CREATE TABLE survey_answers (
  response_id INTEGER NOT NULL REFERENCES survey_responses(id) ON DELETE CASCADE,
  question_id INTEGER NOT NULL REFERENCES survey_questions(id) ON DELETE CASCADE,
  value TEXT NOT NULL,
  PRIMARY KEY (response_id, question_id)
);

CREATE TABLE prizes (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  weight INTEGER NOT NULL CHECK (weight BETWEEN 1 AND 10000),
  daily_limit INTEGER CHECK (daily_limit IS NULL OR daily_limit > 0),
  active INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0
);

-- Draw vouchers: one per winning response; the code is unique across all establishments.
CREATE TABLE vouchers (
  id INTEGER PRIMARY KEY,
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  response_id INTEGER NOT NULL UNIQUE REFERENCES survey_responses(id) ON DELETE CASCADE,
  prize_id INTEGER NOT NULL REFERENCES prizes(id),
  code TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  redeemed_at TEXT,
  redeemed_by INTEGER REFERENCES users(id) ON DELETE SET NULL
);
-- Serves the per-day prize limits.
CREATE INDEX voucher_prize_day ON vouchers(prize_id, created_at);

-- Seed the establishments that already exist.
INSERT INTO survey_settings (establishment_id)
SELECT id FROM establishments ORDER BY id;

INSERT INTO survey_questions (establishment_id, position, kind, text, options, active)
SELECT e.id, q.column1, q.column2, q.column3, q.column4, 1
FROM establishments AS e
CROSS JOIN (VALUES
  (0, 'emoji5', 'Como você se sentiu acolhido pela equipe?', NULL),
  (1, 'emoji5', 'Como estavam o sabor e a apresentação?', NULL),
  (2, 'emoji5', 'O tempo de espera foi adequado?', NULL),
  (3, 'nps', 'De 0 a 10, quanto indicaria nossa casa?', NULL),
  (4, 'tags', 'O que marcou sua visita?',
   '["Acolhimento","Temperos","Ambiente agradável","Agilidade","Boa companhia","Custo-benefício"]')
) AS q
ORDER BY e.id, q.column1;

INSERT INTO prizes (establishment_id, position, name, description, weight)
SELECT e.id, p.column1, p.column2, p.column3, p.column4
FROM establishments AS e
CROSS JOIN (VALUES
  (0, 'Café de cortesia', 'Uma pausa para saborear', 40),
  (1, 'Doce da casa', 'Uma pequena sobremesa', 30),
  (2, 'Bebida especial', 'Consulte as opções com a equipe', 20),
  (3, 'Surpresa do chef', 'Um mimo preparado pela casa', 10)
) AS p
ORDER BY e.id, p.column1;

-- Seed every new establishment the same way.
CREATE TRIGGER survey_seed AFTER INSERT ON establishments
BEGIN
  INSERT INTO survey_settings (establishment_id) VALUES (NEW.id);
  INSERT INTO survey_questions (establishment_id, position, kind, text, options, active) VALUES
    (NEW.id, 0, 'emoji5', 'Como você se sentiu acolhido pela equipe?', NULL, 1),
    (NEW.id, 1, 'emoji5', 'Como estavam o sabor e a apresentação?', NULL, 1),
    (NEW.id, 2, 'emoji5', 'O tempo de espera foi adequado?', NULL, 1),
    (NEW.id, 3, 'nps', 'De 0 a 10, quanto indicaria nossa casa?', NULL, 1),
    (NEW.id, 4, 'tags', 'O que marcou sua visita?',
     '["Acolhimento","Temperos","Ambiente agradável","Agilidade","Boa companhia","Custo-benefício"]', 1);
  INSERT INTO prizes (establishment_id, position, name, description, weight) VALUES
    (NEW.id, 0, 'Café de cortesia', 'Uma pausa para saborear', 40),
    (NEW.id, 1, 'Doce da casa', 'Uma pequena sobremesa', 30),
    (NEW.id, 2, 'Bebida especial', 'Consulte as opções com a equipe', 20),
    (NEW.id, 3, 'Surpresa do chef', 'Um mimo preparado pela casa', 10);
END;
