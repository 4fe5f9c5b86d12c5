// The module krylom: its entry, the routine definition table and the two
// routine wrappers, krylom.krylom(...) and krylom.zgcoov(x, y).
#define KRYLOM_BIND_NUMPY
#include "pycompat.hpp"

#include <cmath>
#include <string>

#include "../../../include/krylom.h"
#include "../capi/capi.h"
#include "../../common/blas.hpp"
#include "../../common/trace.hpp"
#include "../cmat.hpp"
#include "../krylom.hpp"
#include "convert.hpp"
#include "fortranobject.hpp"
#include "krylom-f2pywrappers.hpp"
#include "pyref.hpp"

namespace krylom {
namespace binding {

PyObject* krylom_error = nullptr;

namespace {

const char kModuleDoc[] =
    "This module 'krylom' is auto-generated with f2py (version:2).\nFunctions:\n"
    "  w = krylom(m,t,v,tol,anorm,wsp,iwsp,itrace,iflag,n=len(v),lwsp=len(wsp),liwsp=len(iwsp))\n"
    "  zgcoov(x,y)\nCOMMON blocks:\n  /cmat/ a(50000),ia(50000),ja(50000),nz,n\n.";

const char kVersion[] = "$Revision: $";

const char doc_f2py_rout_krylom_krylom[] =
    "Function signature:\n"
    "  w = krylom(m,t,v,tol,anorm,wsp,iwsp,itrace,iflag,[n,lwsp,liwsp])\n"
    "Required arguments:\n"
    "  m : input int\n"
    "  t : input float\n"
    "  v : input rank-1 array('D') with bounds (n)\n"
    "  tol : input float\n"
    "  anorm : input float\n"
    "  wsp : input rank-1 array('D') with bounds (lwsp)\n"
    "  iwsp : input rank-1 array('i') with bounds (liwsp)\n"
    "  itrace : input int\n"
    "  iflag : input int\n"
    "Optional arguments:\n"
    "  n := len(v) input int\n"
    "  lwsp := len(wsp) input int\n"
    "  liwsp := len(iwsp) input int\n"
    "Return objects:\n"
    "  w : rank-1 array('D') with bounds (n)";

const char doc_f2py_rout_krylom_zgcoov[] =
    "Function signature:\n"
    "  zgcoov(x,y)\n"
    "Required arguments:\n"
    "  x : input rank-1 array('D') with bounds (*)\n"
    "  y : input rank-1 array('D') with bounds (*)";

// Message of a failed length check: "(CHECK) failed for NAME: krylom:VAR=VALUE".
std::string length_check_message(const char* check, const char* var, int value) {
    return std::string(check) + ": krylom:" + var + "=" + std::to_string(value);
}

// krylom.zgcoov(x, y): y := A*x over the store, in place when y qualifies.
// f2py_func is the exported product; the wrapper calls the internal one.
PyObject* f2py_rout_krylom_zgcoov(PyObject* capi_self, PyObject* capi_args, PyObject* capi_keywds,
                                  void* f2py_func) noexcept {
    (void)capi_self;
    (void)f2py_func;
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* x_capi = Py_None;
        PyObject* y_capi = Py_None;
        static char* capi_kwlist[] = {const_cast<char*>("x"), const_cast<char*>("y"), nullptr};
        if (!PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, "OO:krylom.zgcoov", capi_kwlist,
                                         &x_capi, &y_capi))
            throw error_already_set{};

        // Declared y before x: on the way out x is released first, then y.
        npy_intp y_dims[1] = {-1};
        PyRef y = require_array(array_from_pyobj(NPY_CDOUBLE, y_dims, 1, kIntentIn, y_capi),
                                "failed in converting 2nd argument `y' of krylom.zgcoov to C/Fortran array");
        npy_intp x_dims[1] = {-1};
        PyRef x = require_array(array_from_pyobj(NPY_CDOUBLE, x_dims, 1, kIntentIn, x_capi),
                                "failed in converting 1st argument `x' of krylom.zgcoov to C/Fortran array");

        check_not_store_indices("zgcoov", "y", as_array(y));
        check_store("zgcoov", {y_dims[0], "len(y)"}, {x_dims[0], "len(x)"}, OrderRule::within_rows);
        krylom::zgcoov(array_data<const cplx>(x), array_data<cplx>(y));
        if (PyErr_Occurred()) throw error_already_set{};
        Py_RETURN_NONE;
    });
}

// A run the step limit cut before t: RuntimeWarning naming the time reached,
// wsp(8) = t_sign * t_done. A warnings filter may turn it into the call's error.
void warn_if_step_limit(int iflag, double t, const PyRef& wsp, npy_intp wsp_len) {
    if (iflag != 1 || wsp_len < 8) return;
    const double reached = array_data<cplx>(wsp)[7].real();
    if (!(std::fabs(reached) < std::fabs(t))) return;
    const std::string message = "krylom: step limit of " + std::to_string(kStepLimit) +
                                " steps reached at t = " + shortest_real(reached) + " before t = " +
                                shortest_real(t);
    check_status(PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1));
}

// A result with infinite or NaN entries (an overflowing answer, NaN in the
// input, or an integration that broke down at the ends of the double range)
// must not look like success: RuntimeWarning.
void warn_if_not_finite(const PyRef& w, int n) {
    const cplx* data = array_data<cplx>(w);
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(data[i].real()) || !std::isfinite(data[i].imag())) {
            check_status(PyErr_WarnEx(PyExc_RuntimeWarning,
                                      "krylom: the result holds values that are not finite", 1));
            return;
        }
    }
}

// krylom.krylom(m, t, v, tol, anorm, wsp, iwsp, itrace, iflag[, n, lwsp, liwsp])
// returns w = exp(t*A)*v. Arguments are converted in a fixed order (its
// failures name the first bad argument in that order); the statistics reach
// the caller only through wsp and iwsp used in place. The scalars are this
// wrapper's own: what the integrator writes into tol and iflag stays here.
// f2py_func is the exported integrator; the wrapper calls the internal one,
// whose fatal conditions then come back as krylom.error.
PyObject* f2py_rout_krylom_krylom(PyObject* capi_self, PyObject* capi_args, PyObject* capi_keywds,
                                  void* f2py_func) noexcept {
    (void)capi_self;
    (void)f2py_func;
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        int n = 0, m = 0, lwsp = 0, liwsp = 0, itrace = 0, iflag = 0;
        double t = 0, tol = 0, anorm = 0;
        PyObject *m_capi = Py_None, *t_capi = Py_None, *v_capi = Py_None, *tol_capi = Py_None,
                 *anorm_capi = Py_None, *wsp_capi = Py_None, *iwsp_capi = Py_None,
                 *itrace_capi = Py_None, *iflag_capi = Py_None, *n_capi = Py_None,
                 *lwsp_capi = Py_None, *liwsp_capi = Py_None;
        static char* capi_kwlist[] = {
            const_cast<char*>("m"),     const_cast<char*>("t"),      const_cast<char*>("v"),
            const_cast<char*>("tol"),   const_cast<char*>("anorm"),  const_cast<char*>("wsp"),
            const_cast<char*>("iwsp"),  const_cast<char*>("itrace"), const_cast<char*>("iflag"),
            const_cast<char*>("n"),     const_cast<char*>("lwsp"),   const_cast<char*>("liwsp"),
            nullptr};
        if (!PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, "OOOOOOOOO|OOO:krylom.krylom",
                                         capi_kwlist, &m_capi, &t_capi, &v_capi, &tol_capi,
                                         &anorm_capi, &wsp_capi, &iwsp_capi, &itrace_capi,
                                         &iflag_capi, &n_capi, &lwsp_capi, &liwsp_capi))
            throw error_already_set{};

        // Declared wsp, iwsp, v: on the way out v is released first, then
        // iwsp, then wsp.
        to_int(itrace, itrace_capi, "krylom.krylom() 8th argument (itrace) can't be converted to int");
        npy_intp wsp_dims[1] = {-1};
        PyRef wsp = require_array(array_from_pyobj(NPY_CDOUBLE, wsp_dims, 1, kIntentIn, wsp_capi),
                                  "failed in converting 6th argument `wsp' of krylom.krylom to C/Fortran array");
        to_int(m, m_capi, "krylom.krylom() 1st argument (m) can't be converted to int");
        npy_intp iwsp_dims[1] = {-1};
        PyRef iwsp = require_array(array_from_pyobj(NPY_INT, iwsp_dims, 1, kIntentIn, iwsp_capi),
                                   "failed in converting 7th argument `iwsp' of krylom.krylom to C/Fortran array");
        to_int(iflag, iflag_capi, "krylom.krylom() 9th argument (iflag) can't be converted to int");
        to_double(tol, tol_capi, "krylom.krylom() 4th argument (tol) can't be converted to double");
        to_double(t, t_capi, "krylom.krylom() 2nd argument (t) can't be converted to double");
        to_double(anorm, anorm_capi, "krylom.krylom() 5th argument (anorm) can't be converted to double");
        npy_intp v_dims[1] = {-1};
        PyRef v = require_array(array_from_pyobj(NPY_CDOUBLE, v_dims, 1, kIntentIn, v_capi),
                                "failed in converting 3rd argument `v' of krylom.krylom to C/Fortran array");

        // The checks compare as signed numbers: a negative given value passes.
        if (lwsp_capi == Py_None)
            lwsp = static_cast<int>(wsp_dims[0]);
        else
            to_int(lwsp, lwsp_capi, "krylom.krylom() 2nd keyword (lwsp) can't be converted to int");
        if (!(wsp_dims[0] >= lwsp))
            raise(krylom_error, length_check_message("(len(wsp)>=lwsp) failed for 2nd keyword lwsp",
                                                     "lwsp", lwsp));
        if (n_capi == Py_None)
            n = static_cast<int>(v_dims[0]);
        else
            to_int(n, n_capi, "krylom.krylom() 1st keyword (n) can't be converted to int");
        if (!(v_dims[0] >= n))
            raise(krylom_error, length_check_message("(len(v)>=n) failed for 1st keyword n", "n", n));
        if (liwsp_capi == Py_None)
            liwsp = static_cast<int>(iwsp_dims[0]);
        else
            to_int(liwsp, liwsp_capi, "krylom.krylom() 3rd keyword (liwsp) can't be converted to int");
        if (!(iwsp_dims[0] >= liwsp))
            raise(krylom_error, length_check_message("(len(iwsp)>=liwsp) failed for 3rd keyword liwsp",
                                                     "liwsp", liwsp));

        npy_intp w_dims[1] = {n};
        PyRef w = require_array(array_from_pyobj(NPY_CDOUBLE, w_dims, 1, kIntentOut | kIntentHide, Py_None),
                                "failed in converting hidden `w' of krylom.krylom to C/Fortran array");

        // The integrator writes wsp and iwsp throughout the run and trusts the
        // store: neither may alias the store's indices or each other.
        check_not_store_indices("krylom", "wsp", as_array(wsp));
        check_not_store_indices("krylom", "iwsp", as_array(iwsp));
        if (arrays_overlap(as_array(wsp), as_array(iwsp)))
            raise(krylom_error, "krylom: wsp and iwsp overlap");
        check_store("krylom", {n, "n"}, {n, "n"}, OrderRule::equal_rows);

        krylom::krylom(n, m, t, array_data<const cplx>(v), array_data<cplx>(w), tol, anorm,
                       array_data<cplx>(wsp), lwsp, array_data<int>(iwsp), liwsp, itrace, iflag);
        if (PyErr_Occurred()) throw error_already_set{};
        warn_if_step_limit(iflag, t, wsp, wsp_dims[0]);
        warn_if_not_finite(w, n);
        return w.release();
    });
}

PyMethodDef f2py_module_methods[] = {{nullptr, nullptr, 0, nullptr}};

FortranDataDef f2py_routine_defs[] = {
    {"krylom", -1, {{-1}}, 0, reinterpret_cast<char*>(krylom_capi_integrator_address()), f2py_rout_krylom_krylom,
     doc_f2py_rout_krylom_krylom},
    {"zgcoov", -1, {{-1}}, 0, reinterpret_cast<char*>(&::zgcoov), f2py_rout_krylom_zgcoov,
     doc_f2py_rout_krylom_zgcoov},
    {},
};

#if KRYLOM_PY3
PyModuleDef krylom_moduledef = {
    PyModuleDef_HEAD_INIT, "krylom", nullptr, -1, f2py_module_methods, nullptr, nullptr, nullptr, nullptr,
};
#endif

// The module object, with the empty function table and no doc string of its own.
PyRef create_module() {
#if KRYLOM_PY3
    return steal_or_throw(PyModule_Create(&krylom_moduledef));
#else
    // 2.7 hands out a borrowed reference; sys.modules holds the module.
    PyObject* module = Py_InitModule4("krylom", f2py_module_methods, nullptr, nullptr, PYTHON_API_VERSION);
    if (module == nullptr) throw error_already_set{};
    return PyRef::borrow(module);
#endif
}

// NumPy's own binding of its interface table, with its checks and messages:
// on failure the cause is printed with its traceback and ImportError is set.
int bind_numpy() {
    import_array1(-1);
    return 0;
}

PyRef version_object() { return steal_or_throw(py::str(kVersion)); }

// Module initialisation; the new module, or null with ImportError (or the
// cause) pending.
PyObject* init_module() noexcept {
    return boundary<PyObject*>(nullptr, []() -> PyObject* {
        PyRef module = create_module();
        const bool type_ready = ready_fortran_type();
        if (bind_numpy() < 0) throw error_already_set{};
        if (!type_ready || PyErr_Occurred())
            raise(PyExc_ImportError, "can't initialize module krylom (failed to import numpy)");

        PyObject* d = PyModule_GetDict(module.get());
        check_status(PyDict_SetItemString(d, "__version__", version_object().get()));
        check_status(PyDict_SetItemString(d, "__doc__", steal_or_throw(py::str(kModuleDoc)).get()));
        // Kept for the life of the process; a second initialisation reuses it.
        if (krylom_error == nullptr)
            krylom_error = steal_or_throw(PyErr_NewException(const_cast<char*>("krylom.error"), nullptr, nullptr)).release();

        for (FortranDataDef* def = f2py_routine_defs; def->name != nullptr; ++def) {
            PyRef routine = steal_or_throw(PyFortranObject_NewAsAttr(def));
            check_status(PyDict_SetItemString(d, def->name, routine.get()));
        }
        // A failure here is reported on standard error; the module then
        // imports without cmat.
        PyRef cmat_object = PyRef::steal(PyFortranObject_New(f2py_cmat_def, f2py_init_cmat));
        F2PyDict_SetItemString(d, "cmat", cmat_object.get());
        return module.release();
    });
}

}  // namespace
}  // namespace binding
}  // namespace krylom

KRYLOM_MODULE_ENTRY(krylom) {
    krylom::blas::hold_to_one_thread();
#if KRYLOM_PY3
    return krylom::binding::init_module();
#else
    Py_XDECREF(krylom::binding::init_module());
#endif
}
