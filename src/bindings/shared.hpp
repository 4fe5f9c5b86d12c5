// What the nanobind extensions share (krylom_tools._engine and the PETSc
// extensions): the names of the settings, the classes of a run's statistics,
// and the Python exceptions of the engine's.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/fatal.hpp"
#include "../engine/engine.hpp"

namespace krylom {
namespace bindings {

namespace nb = nanobind;

inline engine::BasisKind parse_basis(const std::string& s) {
    if (s == "arnoldi") return engine::BasisKind::arnoldi;
    if (s == "lanczos") return engine::BasisKind::lanczos;
    throw nb::value_error(("basis must be 'arnoldi' or 'lanczos', not '" + s + "'").c_str());
}

inline engine::NormKind parse_norm(const std::string& s) {
    if (s == "absolute") return engine::NormKind::absolute;
    if (s == "relative") return engine::NormKind::relative;
    throw nb::value_error(("norm must be 'absolute' or 'relative', not '" + s + "'").c_str());
}

inline engine::Shape parse_shape(const std::string& s) {
    if (s == "general") return engine::Shape::general;
    if (s == "hermitian") return engine::Shape::hermitian;
    if (s == "-ih") return engine::Shape::minus_i_hermitian;
    if (s == "+ih") return engine::Shape::plus_i_hermitian;
    throw nb::value_error(
        ("shape must be 'general', 'hermitian', '-ih' or '+ih', not '" + s + "'").c_str());
}

// dimension="adaptive": each step's basis ends where its estimate allows.
inline bool parse_dimension(const std::string& s) {
    if (s == "fixed") return false;
    if (s == "adaptive") return true;
    throw nb::value_error(("dimension must be 'fixed' or 'adaptive', not '" + s + "'").c_str());
}

// The settings of a run from the arguments of a module's run(); the engine
// checks their ranges.
inline engine::Settings settings_from(int m, double tol, double anorm, const std::string& basis,
                                      const std::string& norm, const std::string& shape, long max_steps) {
    engine::Settings s;
    s.basis = parse_basis(basis);
    s.norm = parse_norm(norm);
    s.shape = parse_shape(shape);
    s.m = m;
    s.tol = tol;
    s.anorm = anorm;
    s.max_steps = max_steps;
    return s;
}

// The statistics of one run with the records of its accepted steps (empty
// unless they were collected), as the runs of both extensions return them.
struct RunStats : engine::Stats {
    std::vector<engine::StepRecord> steps;
};

// s with the first min(s.steps_recorded, capacity) records of steps.
inline RunStats run_stats(const engine::Stats& s, const engine::StepRecord* steps = nullptr,
                          long capacity = 0) {
    RunStats r;
    static_cast<engine::Stats&>(r) = s;
    if (steps != nullptr) r.steps.assign(steps, steps + std::max(0L, std::min(s.steps_recorded, capacity)));
    return r;
}

// StepRecord and RunStats (as "StepRecord" and "Stats") as read-only classes
// under krylom_tools' names, in the module; where the other extension of the
// process has bound them already, its classes.
inline void def_stats(nb::module_& mod) {
    using engine::Counts;
    using engine::StepRecord;
    if (nb::handle existing = nb::type<RunStats>(); existing.is_valid()) {
        mod.attr("StepRecord") = nb::type<StepRecord>();
        mod.attr("Stats") = existing;
        return;
    }
    nb::class_<StepRecord>(mod, "StepRecord", "One accepted step of a run.")
        .def_ro("t", &StepRecord::t)
        .def_ro("step_size", &StepRecord::step_size)
        .def_ro("err_loc", &StepRecord::err_loc)
        .def_ro("next_step", &StepRecord::next_step)
        .def_ro("squarings", &StepRecord::squarings)
        .def_ro("rejections", &StepRecord::rejections)
        .def_ro("breakdown", &StepRecord::breakdown);
    nb::class_<RunStats>(mod, "Stats", "The statistics of one run.")
        .def_ro("n_products", &Counts::products)
        .def_ro("n_exponentials", &Counts::exponentials)
        .def_ro("n_squarings", &Counts::squarings)
        .def_ro("n_steps", &Counts::steps)
        .def_ro("n_rejections", &Counts::rejections)
        .def_ro("breakdown", &Counts::breakdown)
        .def_ro("krylov_dim", &Counts::krylov_dim)
        .def_ro("t_breakdown", &Counts::t_breakdown)
        .def_ro("min_step", &Counts::min_step)
        .def_ro("max_step", &Counts::max_step)
        .def_ro("max_err", &Counts::max_err)
        .def_ro("sum_err", &Counts::sum_err)
        .def_ro("t_reached", &Counts::t_reached)
        .def_ro("step_limit", &Counts::step_limit)
        .def_ro("interrupted", &Counts::interrupted)
        .def_ro("peak_ratio", &Counts::peak_ratio)
        .def_ro("final_ratio", &Counts::final_ratio)
        .def_ro("err_rel_max", &Counts::err_rel_max)
        .def_ro("amplification", &Counts::amplification)
        .def_ro("tol", &Counts::tol)
        .def_ro("err_floor", &Counts::err_floor)
        .def_ro("workspace_bytes", &engine::Stats::workspace_bytes)
        .def_ro("range", &Counts::range)
        .def_ro("t_range", &Counts::t_range)
        .def_prop_ro(
            "steps",
            [](const RunStats& s) {
                nb::list l;
                for (const StepRecord& r : s.steps) l.append(nb::cast(r, nb::rv_policy::copy));
                return nb::tuple(l);
            },
            "The records of the accepted steps, in order; empty unless collected.");
}

// Bytes of workspace one run of order n and Krylov dimension m allocates
// (engine::workspace_bytes), as the module's workspace_bytes(n, m, basis,
// is_complex).
inline void def_workspace_bytes(nb::module_& mod) {
    mod.def(
        "workspace_bytes",
        [](std::int64_t n, int m, const std::string& basis, bool is_complex) {
            if (n < 1) throw nb::value_error("n must be at least 1");
            if (m < 1) throw nb::value_error("m must be at least 1");
            const std::uint64_t b = engine::workspace_bytes(n, m, parse_basis(basis), is_complex);
            if (b == UINT64_MAX) throw std::overflow_error("the workspace is too large to count");
            return b;
        },
        nb::arg("n"), nb::arg("m"), nb::arg("basis"), nb::arg("is_complex"),
        "Bytes of workspace one run of order n and Krylov dimension m allocates.");
}

// The engine's exceptions as Python's, for every function of the module:
// std::invalid_argument a ValueError, a product that is not finite a
// ValueError saying `not_finite` (what the operator is, in the module's
// words), a failed callback and a fatal_error (the routine's message) a
// RuntimeError. not_finite must live as long as the module.
inline void register_engine_errors(const char* not_finite) {
    nb::register_exception_translator(
        [](const std::exception_ptr& p, void* payload) {
            try {
                std::rethrow_exception(p);
            } catch (const std::invalid_argument& e) {
                PyErr_SetString(PyExc_ValueError, e.what());
            } catch (const engine::OperatorNotFinite&) {
                PyErr_SetString(PyExc_ValueError, static_cast<const char*>(payload));
            } catch (const engine::OperatorFailed&) {
                PyErr_SetString(PyExc_RuntimeError, "the operator callback failed");
            } catch (const fatal_error& e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
            }
        },
        const_cast<char*>(not_finite));
}

}  // namespace bindings
}  // namespace krylom
