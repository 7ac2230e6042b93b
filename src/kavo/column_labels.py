"""How a column label is shown in what scans report: pandas allows labels that are not text."""
import numpy as np


def label_text(label) -> str:
    """The label as rules, segment names, issues and profiles show it: text kept as it is, others as str()."""
    return label if isinstance(label, str) else str(label)


def sorted_labels(labels) -> list:
    """Labels in their own order where they compare with each other (as before), else in their text's order:
    an integer label does not compare with a tuple or with text."""
    labels = list(labels)
    try:
        return sorted(labels)
    except TypeError:
        return sorted(labels, key=label_text)


def plain_label(label):
    """A numpy scalar label as the Python scalar it equals, which hashes alike: a numpy integer compared with a
    tuple label answers elementwise, so a list of labels holding both could not be searched."""
    return label.item() if isinstance(label, np.generic) else label
