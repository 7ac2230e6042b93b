"""A first look at kavo with the bundled loan-approval sample data.

Run with ``python examples/quickstart.py`` after ``pip install .``.
"""
import kavo
from kavo.utils import guess_cont_cat_col, split_dataset

TARGET = "approved"
ID_AND_DATE = ["loan_id", "application_date"]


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


if __name__ == "__main__":
    main()
