// Rows of Client's record, read and batch methods.
#include "client_access.hpp"
#include "py/methods.hpp"

namespace marlune::python {

PyMethodDef* store_methods() {
  static PyMethodDef none[] = {{nullptr, nullptr, 0, nullptr}};
  return none;
}

}  // namespace marlune::python
