// Read-only views of the compiler's records for Python. A view never copies a
// record: it is a shared pointer that aliases the plan, schedule or lowered
// list it lives in, so holding any part of a result keeps the whole result
// alive, and asking a list for its length touches nothing else.
#pragma once

#include "casters.hpp"  // first: before any caster of a record or an integer is used

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorn_compiler/schedule.hpp"
#include "vorn_compiler/text_map.hpp"

namespace vorn_python {

namespace py = pybind11;

// A list of records owned by something larger (or by the view itself, for a
// lowering's result). Elements are views too.
template <typename T>
struct ListView {
  std::shared_ptr<const std::vector<T>> items;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// A view of `field`, which lives inside what `owner` holds: a ListView for a
// list, else a shared pointer to the record (pybind11 holders are not const;
// every binding of these records is read-only).
template <typename Owner, typename T>
auto view(const std::shared_ptr<Owner>& owner, const T& field) {
  if constexpr (IsVector<T>::value) {
    return ListView<typename T::value_type>{std::shared_ptr<const T>(owner, &field)};
  } else {
    return std::shared_ptr<T>(owner, const_cast<T*>(&field));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
}

// A whole result, owned by its Python object.
template <typename T>
std::shared_ptr<T> own(T value) {
  return std::make_shared<T>(std::move(value));
}

template <typename T>
ListView<T> own_list(std::vector<T> values) {
  return ListView<T>{std::make_shared<const std::vector<T>>(std::move(values))};
}

// Walks a ListView, making each element's view only when it is reached.
template <typename T>
struct ElementIterator {
  const ListView<T>* list = nullptr;
  std::size_t index = 0;

  py::object operator*() const { return py::cast(view(list->items, (*list->items)[index])); }
  ElementIterator& operator++() {
    ++index;
    return *this;
  }
  bool operator==(const ElementIterator& other) const { return index == other.index; }
};

// Binds ListView<T> as the Python class `name`: len(), indexing (negative
// indices and slices too), iteration and a short repr naming `noun`.
template <typename T>
py::class_<ListView<T>> bind_list(py::module_& m, const char* name, const char* noun, const char* doc) {
  using View = ListView<T>;
  auto element = [](const View& list, std::ptrdiff_t index) -> py::object {
    const auto size = static_cast<std::ptrdiff_t>(list.items->size());
    if (index < 0) index += size;
    if (index < 0 || index >= size) throw py::index_error(fmt::format("index out of range for {} items", size));
    return py::cast(view(list.items, (*list.items)[static_cast<std::size_t>(index)]));
  };
  return py::class_<View>(m, name, doc)
      .def("__len__", [](const View& list) { return list.items->size(); })
      .def("__getitem__", element, py::arg("index"))
      .def(
          "__getitem__",
          [element](const View& list, const py::slice& slice) {
            std::size_t start = 0, stop = 0, step = 0, length = 0;
            if (!slice.compute(list.items->size(), &start, &stop, &step, &length)) throw py::error_already_set();
            py::list result;
            for (std::size_t i = 0; i < length; ++i) {
              result.append(element(list, static_cast<std::ptrdiff_t>(start + i * step)));
            }
            return result;
          },
          py::arg("slice"))
      .def(
          "__iter__",
          [](const View& list) {
            return py::make_iterator(ElementIterator<T>{&list, 0}, ElementIterator<T>{&list, list.items->size()});
          },
          py::keep_alive<0, 1>())
      .def("__repr__", [name, noun](const View& list) {
        return fmt::format("<vorn.{} of {} {}>", name, list.items->size(), noun);
      });
}

// Plain values as Python values.
[[nodiscard]] inline std::uint64_t id(vorn_compiler::TensorId tensor) { return tensor.value; }
[[nodiscard]] inline std::uint64_t id(vorn_compiler::OpId op) { return op.value; }
[[nodiscard]] std::vector<std::uint64_t> ids(const std::vector<vorn_compiler::TensorId>& tensors);
[[nodiscard]] py::dict dict_of(const vorn_compiler::TextMap& map);

// The record's debug form, as its repr.
template <typename T>
std::string debug_form(const T& value) {
  return fmt::format("{}", value);
}

}  // namespace vorn_python
