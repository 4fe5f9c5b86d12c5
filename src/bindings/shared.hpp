// What the nanobind extensions share (krylom_tools._engine and the PETSc
// extensions): the names of the settings, the statistics of a run as the
// dict krylom_tools reads, and the Python exceptions of the engine's.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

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

// The statistics of a run under krylom_tools' names. With steps given, also
// "steps": the first min(s.steps_recorded, capacity) records as tuples
// (t, step_size, err_loc, next_step, squarings, rejections, breakdown).
inline nb::dict stats_dict(const engine::Stats& s, const engine::StepRecord* steps = nullptr,
                           long capacity = 0) {
    nb::dict d;
    d["n_products"] = s.products;
    d["n_exponentials"] = s.exponentials;
    d["n_squarings"] = s.squarings;
    d["n_steps"] = s.steps;
    d["n_rejections"] = s.rejections;
    d["breakdown"] = s.breakdown;
    d["krylov_dim"] = s.krylov_dim;
    d["t_breakdown"] = s.t_breakdown;
    d["min_step"] = s.min_step;
    d["max_step"] = s.max_step;
    d["max_err"] = s.max_err;
    d["sum_err"] = s.sum_err;
    d["t_reached"] = s.t_reached;
    d["step_limit"] = s.step_limit;
    d["interrupted"] = s.interrupted;
    d["peak_ratio"] = s.peak_ratio;
    d["final_ratio"] = s.final_ratio;
    d["err_rel_max"] = s.err_rel_max;
    d["tol"] = s.tol;
    d["err_floor"] = s.err_floor;
    d["workspace_bytes"] = s.workspace_bytes;
    d["range"] = s.range;
    d["t_range"] = s.t_range;
    if (steps != nullptr) {
        nb::list l;
        const long k = std::min(s.steps_recorded, capacity);
        for (long i = 0; i < k; ++i) {
            const engine::StepRecord& r = steps[i];
            l.append(nb::make_tuple(r.t, r.step_size, r.err_loc, r.next_step, r.squarings,
                                    r.rejections, r.breakdown));
        }
        d["steps"] = l;
    }
    return d;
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
