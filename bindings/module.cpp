// kavo._engine: one registration function per engine area.
#include <pybind11/pybind11.h>

#include "kavo/parallel.hpp"
#include "registry.hpp"

// Builds the _engine extension module when Python imports it: sets the docstring, exposes the
// thread count and passes the same module object to each area's registration function. A
// registration function that is not called here, or from one that is, leaves its bindings out of
// Python.
PYBIND11_MODULE(_engine, m) {
    m.doc() = "Native kernels of kavo";
    m.def("thread_count", &kavo::thread_count, "Threads the engine may use");
    kavo_bind::register_text(m);
    kavo_bind::register_stats(m);
    kavo_bind::register_checks(m);
    kavo_bind::register_measures(m);
    kavo_bind::register_segments(m);
    kavo_bind::register_trees(m);
    kavo_bind::register_tree_scorers(m);
    kavo_bind::register_sampling(m);
    kavo_bind::register_eda(m);
    kavo_bind::register_drift(m);
    kavo_bind::register_neighbours(m);
    kavo_bind::register_objects(m);
    kavo_bind::register_measure_batch(m);
    kavo_bind::register_typed_drift(m);
    kavo_bind::register_column_checks(m);
    kavo_bind::register_build(m);
    kavo_bind::register_column_histograms(m);
    kavo_bind::register_folds(m);
}
