UPDATE usercharts SET project_id = (SELECT new_id FROM project_id_mapping WHERE old_id = usercharts.project_id)
WHERE project_id IN (SELECT old_id FROM project_id_mapping);
