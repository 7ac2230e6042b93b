-- Projects carry their selection criteria, and charts of the web API referred to projects by
-- name until now and refer to them by id from here on (the mapping serves that move).
ALTER TABLE project ADD COLUMN selection_criteria VARCHAR;
CREATE TABLE IF NOT EXISTS project_id_mapping (old_id VARCHAR, new_id VARCHAR);
INSERT INTO project_id_mapping (old_id, new_id) SELECT name, id FROM project;
