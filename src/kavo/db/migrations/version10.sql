-- Snapshots may hold a comparison dataset beside their base dataset.
ALTER TABLE snapshot ADD COLUMN comparison_data_id INTEGER REFERENCES data (id);
