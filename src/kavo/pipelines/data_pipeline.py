from typing import List, Optional

from kavo.biasparams import BiasParams
from kavo.datasets.bias_dataset import BiasDataset
from kavo.metrics import true_pos_rate
from kavo.model import BaseModel, DefaultRandomForestClassifier
from kavo.pipeline import Pipeline
from kavo.pipelines.scan_predictions import came_fitted
from kavo.scan_checks import check_metric_functions, check_model_given
from kavo.pipelines.steps import BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep
from kavo.store import Store

FITTED_MODEL_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)
_PROTECTED_REMOVED_WARNING = (
    "Kavo removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset"
)


def measuring_steps(store, metrics, refit):
    """Fit the model on the training split of the store's dataset and measure it on the validation split.

    The steps read the splits when they run and keep none, so a pipeline holds no copy of the rows between
    runs."""
    return [FitModelStep(refit=refit), CalculateMetricsStep(bias_params=store.bias_params, metrics=metrics)]


class DataPipeline(Pipeline):
    """The Data Pipeline"""

    TYPE = "data"

    def __init__(
        self,
        dataset: BiasDataset = None,
        encoder=None,
        bias_params: BiasParams = None,
        model: Optional[BaseModel] = None,
        metrics: List = None,
        store: Store = None,
        steps: List = None,
        refit: bool = False,
        **kwargs,
    ):
        if not dataset:
            raise ValueError("A DataPipeline object needs a Dataset object to read data from")
        if not bias_params:
            raise ValueError("A DataPipeline object needs bias parameters passed in the bias_params variable")
        check_model_given(model, "model")
        check_metric_functions(metrics, "metrics")
        self.model = DefaultRandomForestClassifier() if model is None else model
        self.metrics = metrics if metrics else [true_pos_rate]
        store = store if store else Store()
        self.refit = refit
        self.encoder = encoder
        store.bias_params = bias_params
        store.encoder = encoder
        store.dataset = dataset
        store.model = model
        store.set_default("repaired_datasets", [])
        for field in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            store.set_default(field, {})
        super().__init__(steps=steps, store=store, **kwargs)
        self.add_tag("data pipeline")
        if came_fitted(self.model):
            self.log.warning(FITTED_MODEL_WARNING)
        if bias_params.protected not in dataset.feature_names:
            self.log.warning(_PROTECTED_REMOVED_WARNING)

    def init_steps(self):
        if not self.steps:
            self.steps = [*measuring_steps(self.store, self.metrics, self.refit), DataPipelineKPIsStep(), BinningStep()]

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_dataset(self):
        return self.store.dataset

    def get_model_architecture(self):
        """Return the model's architecture"""
        return None if self.model is None else self.model.model_architecture

    def get_model_fit(self):
        """Return the model's fit"""
        return None if self.model is None else self.model.model_fitted

    def get_model(self) -> Optional[BaseModel]:
        """Get the model from the pipeline"""
        return self.model

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""
        return None

    def auto_debias(self):
        return None
