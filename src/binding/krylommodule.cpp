// placeholder module entry, replaced by the binding
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "krylom", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_krylom(void) { return PyModule_Create(&def); }
