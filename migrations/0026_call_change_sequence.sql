-- Creates call_sequences, the per-establishment change sequence of calls, and
-- calls.change_seq with the triggers that advance it: every insert, every
-- update of a call's state, table, button or actors, and every delete takes
-- the next number of the establishment inside the writing transaction, so
-- live pages can tell which events a snapshot already contains.

ALTER TABLE calls ADD COLUMN change_seq INTEGER NOT NULL DEFAULT 0;

-- Existing calls: their change number is their id, and each establishment's
-- sequence starts at its highest call id (0 when it has no call).
UPDATE calls SET change_seq = id;

CREATE TABLE call_sequences (
    establishment_id INTEGER PRIMARY KEY REFERENCES establishments(id) ON DELETE CASCADE,
    value            INTEGER NOT NULL DEFAULT 0
);

INSERT INTO call_sequences (establishment_id, value)
SELECT e.id, coalesce((SELECT max(c.id) FROM calls c WHERE c.establishment_id = e.id), 0)
  FROM establishments e;

CREATE TRIGGER calls_sequence_insert AFTER INSERT ON calls
BEGIN
    INSERT INTO call_sequences (establishment_id, value)
    SELECT NEW.establishment_id, 1
     WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
    ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
    UPDATE calls
       SET change_seq = coalesce((SELECT value FROM call_sequences
                                   WHERE establishment_id = NEW.establishment_id),
                                 change_seq)
     WHERE id = NEW.id;
END;

-- The sequence row is only (re)created for an establishment that still
-- exists: while an establishment is being deleted, its call_sequences row may
-- go before its users, whose ON DELETE SET NULL on acknowledged_by and
-- completed_by updates the calls still waiting for their own cascade; creating
-- the row again there would make the whole deletion fail on its foreign key.
--
-- change_seq, created_at and client_lang are not listed, so the trigger's own
-- update of change_seq does not fire it again.
CREATE TRIGGER calls_sequence_update
AFTER UPDATE OF status, acknowledged_at, acknowledged_by, completed_at, completed_by,
                close_reason, table_id, type, button_id, button_label, client_id,
                tv_actor, tv_completed_actor
ON calls
BEGIN
    INSERT INTO call_sequences (establishment_id, value)
    SELECT NEW.establishment_id, 1
     WHERE EXISTS (SELECT 1 FROM establishments WHERE id = NEW.establishment_id)
    ON CONFLICT (establishment_id) DO UPDATE SET value = value + 1;
    UPDATE calls
       SET change_seq = coalesce((SELECT value FROM call_sequences
                                   WHERE establishment_id = NEW.establishment_id),
                                 change_seq)
     WHERE id = NEW.id;
END;

-- A delete only moves the sequence on; it never creates the row.
CREATE TRIGGER calls_sequence_delete AFTER DELETE ON calls
BEGIN
    UPDATE call_sequences SET value = value + 1
     WHERE establishment_id = OLD.establishment_id;
END;

-- Deleting an establishment deletes its calls before anything else. Left to
-- the foreign keys, its call buttons could go first: their ON DELETE SET NULL
-- would turn two open calls of one table, made with different buttons, into
-- the same key of calls_open and make the whole deletion fail.
CREATE TRIGGER establishments_delete_calls BEFORE DELETE ON establishments
BEGIN
    DELETE FROM calls WHERE establishment_id = OLD.id;
END;
