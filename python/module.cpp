// Entry point of the _marlune_client extension module (multi-phase initialisation).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef_Slot module_slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_marlune_client",
    "Native core of the Marlune database client.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__marlune_client() { return PyModuleDef_Init(&module_def); }
