"""The base of every record class of the results database; its metadata holds their tables."""
from sqlalchemy.orm import declarative_base

Base = declarative_base()
