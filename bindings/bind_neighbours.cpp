// Nearest-neighbour search of the individual fairness metrics.
#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "kavo/neighbours.hpp"
#include "registry.hpp"

namespace kavo_bind {

void register_neighbours(py::module_& m) {
    m.def(
        "nearest_neighbours",
        [](const py::array& points, std::size_t k) {
            const auto view = as_matrix<double>(points, "points");
            std::vector<std::int64_t> positions;
            try {
                // The GIL is released just for the scope of the try block. It is held again when
                // that scope is left, also by an exception, so the handler may create the Python
                // error.
                py::gil_scoped_release release;
                positions = kavo::nearest_neighbours(view, k);
            } catch (const std::invalid_argument& error) {
                throw py::value_error(error.what());
            }
            // The engine returns one flat vector with k positions per row. For 4 points and k = 2
            // its 8 entries become a 4 x 2 array, in which entries 6 and 7 form the last row.
            return to_numpy(std::move(positions))
                .reshape({static_cast<py::ssize_t>(view.rows), static_cast<py::ssize_t>(k)});
        },
        py::arg("points"), py::arg("k"),
        "Positions of the k nearest rows (Euclidean) of every row of a float64 matrix, nearest first;"
        " equal distances in ascending position");
}

}  // namespace kavo_bind
