-- Segment ids become short text ids like every other result row: the rebuild of version 5
-- had left them integers.
CREATE TABLE segment_new (id VARCHAR NOT NULL, scan_id VARCHAR, name VARCHAR, business_rule VARCHAR,
    volume FLOAT, volume_percent_total FLOAT, parent_id INTEGER, metric_tag VARCHAR, PRIMARY KEY (id),
    FOREIGN KEY(scan_id) REFERENCES scan (id), FOREIGN KEY(parent_id) REFERENCES segment (id));
INSERT INTO segment_new (id, scan_id, name, business_rule, volume, volume_percent_total, parent_id, metric_tag)
    SELECT CAST(id AS TEXT), scan_id, name, business_rule, volume, volume_percent_total, parent_id, metric_tag
    FROM segment;
DROP TABLE segment;
ALTER TABLE segment_new RENAME TO segment;
-- Snapshots name their significant features and carry free-form metadata.
ALTER TABLE snapshot ADD COLUMN significant_features VARCHAR;
ALTER TABLE snapshot ADD COLUMN meta JSON;
