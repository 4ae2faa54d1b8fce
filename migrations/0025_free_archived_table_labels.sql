-- Frees the labels of tables archived so far: each archived table whose label
-- does not carry the archive suffix yet gets " · excluída #<id>" appended,
-- so a new table may take the old name.

UPDATE tables
   SET label = label || ' · excluída #' || id
 WHERE deleted_at IS NOT NULL
   AND instr(label, ' · excluída #' || id) = 0;
