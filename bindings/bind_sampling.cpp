// Permutation tests drawing from numpy's legacy generator, whose state is
// handed in and back.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>

#include "common.hpp"
#include "kavo/eda_sampling.hpp"
#include "registry.hpp"

namespace kavo_bind {

void register_sampling(py::module_& m) {
    m.def(
        "hellinger_permutation_test",
        [](const py::array& codes, std::size_t split, std::size_t classes, std::size_t permutations,
           const py::array& key, std::size_t position) {
            // The check below compares split with the number of codes in this view, and both test
            // groups are later cut from it without copying the codes.
            auto all = as_span<std::int64_t>(codes, "codes");
            // A split of 0 or of exactly all.size passes and leaves one side empty. Anything
            // larger has to stop here, because all.size - split is unsigned and would wrap around
            // to a huge length.
            if (split > all.size) throw py::value_error("split beyond the codes");
            auto words = as_span<std::uint32_t>(key, "key");
            if (words.size != kavo::Mt19937::words) throw py::value_error("key: expected 624 words");
            // A position equal to the word count is valid: it means that the block is used up and
            // that the next draw generates a new one.
            if (position > kavo::Mt19937::words) throw py::value_error("position beyond the key");
            kavo::Mt19937 generator;
            // The draws advance this local copy, so the caller's key array keeps its old state.
            std::copy(words.begin(), words.end(), generator.key);
            generator.position = position;
            const kavo::Span<std::int64_t> first(all.data, split);
            const kavo::Span<std::int64_t> second(all.data + split, all.size - split);
            // Inside the callable only the spans and the local generator are used; numpy objects
            // are made after it has returned.
            const kavo::PermutationTest test = released(
                [&] { return kavo::hellinger_permutation_test(first, second, classes, permutations, generator); });
            py::array_t<std::uint32_t> next(static_cast<py::ssize_t>(kavo::Mt19937::words));
            std::copy(generator.key, generator.key + kavo::Mt19937::words, next.mutable_data());
            // Passing this key and position to the next call continues the same random stream.
            return py::make_tuple(test.distance, test.pvalue, next, generator.position);
        },
        py::arg("codes"), py::arg("split"), py::arg("classes"), py::arg("permutations"), py::arg("key"),
        py::arg("position"),
        "(distance, p-value, key, position): Hellinger distance of the class shares of codes[:split] and"
        " codes[split:] with its permutation p-value, drawn from the MT19937 state (key, position) as"
        " numpy.random.shuffle draws; the state after the draws comes back");
}

}  // namespace kavo_bind
