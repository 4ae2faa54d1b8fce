-- iFood environment binding: the single establishment, store and environment
-- ('homologacao' or 'producao') this database serves, and the remembered test flag of each
-- iFood order met (never changed once written).
CREATE TABLE ifood_environment (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  establishment_id INTEGER NOT NULL REFERENCES establishments(id) ON DELETE CASCADE,
  merchant_id TEXT NOT NULL CHECK (length(merchant_id) = 36),
  environment TEXT NOT NULL CHECK (environment IN ('homologacao', 'producao'))
);

CREATE TABLE ifood_order_environment (
  merchant_id TEXT NOT NULL CHECK (length(merchant_id) = 36),
  order_id TEXT NOT NULL CHECK (length(order_id) = 36),
  test_order INTEGER NOT NULL CHECK (test_order IN (0, 1)),
  PRIMARY KEY (merchant_id, order_id)
) WITHOUT ROWID;
