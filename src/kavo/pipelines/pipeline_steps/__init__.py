from kavo.pipelines.pipeline_steps.leakage_steps import (
    TargetCustomMetricLeakageStep,
    DemographicCustomMetricLeakageStep,
)

__all__ = ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]
