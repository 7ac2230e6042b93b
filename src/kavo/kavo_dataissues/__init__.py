"""Data issues between a base and a comparison dataset, or a base and a comparison table."""
from kavo.kavo_dataissues.data_issues import DataIssue, DataIssueBuilder
from kavo.kavo_dataissues.core import get_data_issues, get_abstractdataset_issues

__version__ = "0.0.1"
__all__ = ["DataIssue", "DataIssueBuilder", "get_data_issues", "get_abstractdataset_issues"]
