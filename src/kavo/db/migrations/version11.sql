-- Users carry role names, and scans carry free-form metadata.
ALTER TABLE "user" ADD COLUMN roles VARCHAR;
ALTER TABLE scan ADD COLUMN meta JSON;
