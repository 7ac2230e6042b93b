from enum import Enum


class DataBackend(Enum):
    PANDAS = 0
    SPARK = 1
