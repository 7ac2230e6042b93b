from kavo.dataprofile.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType

__all__ = ["FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"]
