"""The sample tables with their text columns as category codes (alphabetical), for scans that need numbers."""
from kavo.utils import load_sample

TEXT_COLUMNS = ("purpose", "region", "occupation")
ID_AND_DATE = ["loan_id", "application_date"]
ID_DATE_AND_OFFER = ID_AND_DATE + ["offer_sent"]


def coded_sample(name="loans.csv", drop=()):
    table = load_sample(name).drop(columns=list(drop))
    for column in TEXT_COLUMNS:
        table[column] = table[column].astype("category").cat.codes
    return table
