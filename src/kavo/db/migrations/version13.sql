-- Projects keep their KPIs.
ALTER TABLE project ADD COLUMN kpis JSON
