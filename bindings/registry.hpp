// Each engine area registers its functions in its own binding file.
#pragma once
#include <pybind11/pybind11.h>

namespace kavo_bind {
void register_text(pybind11::module_& m);      // JSON text of arrays
void register_stats(pybind11::module_& m);     // profiles, histograms, binning
void register_checks(pybind11::module_& m);    // data-quality checks
void register_measures(pybind11::module_& m);  // metrics and measures
void register_segments(pybind11::module_& m);  // segment masks
void register_trees(pybind11::module_& m);     // tree growth and split search
void register_tree_scorers(pybind11::module_& m);  // scorers of the drift, concept-drift and metric trees
void register_issue_trees(pybind11::module_& m);  // multi-way issue trees, called by register_trees
void register_sampling(pybind11::module_& m);  // resampling, permutations
void register_eda(pybind11::module_& m);       // split search of the exploratory tree
void register_drift(pybind11::module_& m);     // drift-scan binning
void register_neighbours(pybind11::module_& m);  // nearest-neighbour search
void register_objects(pybind11::module_& m);  // typed views of object columns
void register_measure_batch(pybind11::module_& m);  // issue-tree measures over many row sets
void register_typed_drift(pybind11::module_& m);  // drift-scan inputs from typed columns
void register_column_checks(pybind11::module_& m);  // text codes and ranges of many columns
void register_build(pybind11::module_& m);  // building datasets: kinds, conversions, splits
void register_column_histograms(pybind11::module_& m);  // histogram summaries of table columns
void register_folds(pybind11::module_& m);  // cross-validation folds
}  // namespace kavo_bind
