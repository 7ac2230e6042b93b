-- Every foreign key gets an index: without them each scan stored, listed or loaded reads whole tables.
CREATE INDEX IF NOT EXISTS ix_project_owner_id ON project (owner_id);
CREATE INDEX IF NOT EXISTS ix_contributor_user_id ON contributor (user_id);
CREATE INDEX IF NOT EXISTS ix_contributor_project_id ON contributor (project_id);
CREATE INDEX IF NOT EXISTS ix_snapshot_project_id ON snapshot (project_id);
CREATE INDEX IF NOT EXISTS ix_snapshot_model_id ON snapshot (model_id);
CREATE INDEX IF NOT EXISTS ix_snapshot_data_id ON snapshot (data_id);
CREATE INDEX IF NOT EXISTS ix_snapshot_comparison_data_id ON snapshot (comparison_data_id);
CREATE INDEX IF NOT EXISTS ix_scan_snapshot_id ON scan (snapshot_id);
CREATE INDEX IF NOT EXISTS ix_scan_scantype_id ON scan (scantype_id);
CREATE INDEX IF NOT EXISTS ix_scanconfig_scan_id ON scanconfig (scan_id);
CREATE INDEX IF NOT EXISTS ix_metric_scan_id ON metric (scan_id);
CREATE INDEX IF NOT EXISTS ix_segment_scan_id ON segment (scan_id);
CREATE INDEX IF NOT EXISTS ix_segment_parent_id ON segment (parent_id);
CREATE INDEX IF NOT EXISTS ix_issue_scan_id ON issue (scan_id);
CREATE INDEX IF NOT EXISTS ix_issue_segment_id ON issue (segment_id);
CREATE INDEX IF NOT EXISTS ix_issueaggregate_scan_id ON issueaggregate (scan_id)
