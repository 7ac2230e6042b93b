"""A first look at kavo with the bundled loan-approval sample data.

Run with ``python examples/quickstart.py`` after ``pip install .``.
"""
import pandas as pd

import kavo
import kavo.projects
from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.db.models import get_engine
from kavo.model import DefaultRandomForestClassifier
from kavo.utils import guess_cont_cat_col, split_dataset

TARGET = "approved"
ID_AND_DATE = ["loan_id", "application_date"]
# offer_sent is the bank's own decision flag: it leaks the target, so the model does not see it.
LEAKING = ["offer_sent"]
BIAS_PARAMS = BiasParams(
    protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1, negative_outcome_label=0
)
# A group difference above 0.1 is a fairness issue; accuracy below 0.75 is a model issue.
BIAS_THRESHOLDS = {
    "demographic_parity": (0.0, 0.1),
    "equal_odds_tpr": (0.0, 0.1),
    "equal_odds_tnr": (0.0, 0.1),
    "equal_opportunity": (0.0, 0.1),
    "individual_fairness": (0.0, 0.1),
}
ACCURACY_THRESHOLDS = {"accuracy": (0.75, 1.0), "true_pos_rate": (0.75, 1.0), "true_neg_rate": (0.75, 1.0)}


def main():
    loans = kavo.load_sample("loans")
    comparison = kavo.load_sample("loans_comparison")
    print("kavo", kavo.__version__)
    print("Base table: {} rows x {} columns".format(*loans.shape))
    print("Comparison table: {} rows x {} columns".format(*comparison.shape))
    print("Columns:", ", ".join(loans.columns))

    features = loans.drop(columns=[TARGET] + ID_AND_DATE)
    categorical, continuous = guess_cont_cat_col(features, list(features.columns))
    print("Guessed categorical features:", ", ".join(sorted(categorical)))
    print("Guessed continuous features:", ", ".join(sorted(continuous)))

    train, valid, test = split_dataset(loans, (0.6, 0.2, 0.2), 2)
    print("Split (0.6, 0.2, 0.2), seed 2: {} training, {} validation, {} test rows".format(
        len(train), len(valid), len(test)))
    rates = loans.groupby("gender")[TARGET].mean()
    print("Approval rate by gender:", ", ".join("{} {:.2f}".format(g, r) for g, r in rates.items()))

    scan_metric_issues(loans.drop(columns=ID_AND_DATE + LEAKING))
    scan_drift(loans.drop(columns=ID_AND_DATE), comparison.drop(columns=ID_AND_DATE))


def scan_metric_issues(table):
    """Snapshot the loans with a default model and test its accuracy and fairness metrics."""
    table = table.copy()
    for column in table.columns.drop(BIAS_PARAMS.protected):
        if not pd.api.types.is_numeric_dtype(table[column]):
            # The default models take numbers: each category becomes its code.
            table[column] = table[column].astype("category").cat.codes
    loans = BiasDatasetBuilder.dataset(table, label=TARGET, bias_params=BIAS_PARAMS, name="loans")

    project = kavo.projects.open("quick start")
    snapshot = project.snapshots.create(
        name="loans 2023", dataset=loans, model=DefaultRandomForestClassifier(), bias_params=BIAS_PARAMS
    )
    print("\nProject {!r} (id {}), snapshot {!r} (id {})".format(project.name, project.id, snapshot.name, snapshot.id))

    for title, results in (
        ("Accuracy metrics scan", snapshot.scan_accuracy_metrics(ACCURACY_THRESHOLDS)),
        ("Bias metrics scan", snapshot.scan_bias_metrics(BIAS_THRESHOLDS)),
        # The root-cause variant grows a tree over the validation rows to find where accuracy fails.
        ("Accuracy root-cause scan",
         snapshot.scan_accuracy_metrics_rca({"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"])),
    ):
        show(title, results, ["name", "segment", "metric_value", "threshold"])
    # Segments found by issue trees, each tested for proxies, skewed samples and correlations that differ by gender.
    segments, issues, _ = snapshot.scan_bias_sources(auto=True)
    print("\n== Bias-source scan: {} segments".format(len(segments)))
    counts = issues.fillna({"feature": "-"}).groupby(["name", "feature"]).size().rename("segments").reset_index()
    print("Segments per issue and feature:\n" + counts.to_string(index=False))

    print("\nThe scans are stored in the database " + get_engine().url.render_as_string(hide_password=True))


def scan_drift(base, comparison):
    """Compare this year's applications with last year's: which features and relations moved."""
    project = kavo.projects.open("quick start")
    snapshot = project.snapshots.create(
        name="loans 2023 vs 2024",
        dataset=SimpleDatasetBuilder.dataset(base, label=TARGET, name="loans 2023"),
        comparison_dataset=SimpleDatasetBuilder.dataset(comparison, label=TARGET, name="loans 2024"),
        model=None,
    )
    show("Feature drift scan", snapshot.scan_drift_metrics(), ["name", "feature", "measure_value", "threshold"])
    show("Target drift scan", snapshot.scan_target_drift_metrics(thresholds=None), ["name", "feature", "measure_value", "threshold"])


def show(title, results, issue_columns):
    segments, issues, aggregates = results
    print("\n== " + title)
    print("Segments:\n" + segments[["name", "business_rule", "tags"]].to_string())
    print("Issues:\n" + (issues[issue_columns].to_string() if len(issues) else "none"))
    print("Issue aggregates:\n" + aggregates[["name", "total_issues_tested", "issues_found", "threshold"]].to_string())


if __name__ == "__main__":
    main()
