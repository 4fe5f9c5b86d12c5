// The engine's instances for the bindings (engine.hpp lists them).
#include "run.hpp"
#include "csr_facts.hpp"

namespace krylom {
namespace engine {

// Without extern, this emits the code of run that engine.hpp's extern declarations leave callers
// to link against.
#define KRYLOM_ENGINE_DEFINE(S, OP)                                                             \
    template Stats run<S, OP>(const OP&, std::int64_t, const S*, S*, double, const Settings&, \
                              const Hooks&);
// Expands the list engine.hpp also declares from, so a pair added there is compiled here too.
KRYLOM_ENGINE_INSTANCES(KRYLOM_ENGINE_DEFINE)
#undef KRYLOM_ENGINE_DEFINE

template Shape detect_shape(const CsrReal32&);
template Shape detect_shape(const CsrReal64&);
template Shape detect_shape(const CsrComplex32&);
template Shape detect_shape(const CsrComplex64&);
// Not driven by the list: a new matrix type needs its own line here and in engine.hpp.
template double norm1(const CsrReal32&);
template double norm1(const CsrReal64&);
template double norm1(const CsrComplex32&);
template double norm1(const CsrComplex64&);
// Returning Facts by value needs its full definition, as engine.hpp only forward-declares it.
template Facts inspect(const CsrReal32&, double*);
template Facts inspect(const CsrReal64&, double*);
template Facts inspect(const CsrComplex32&, cplx*);
template Facts inspect(const CsrComplex64&, cplx*);

}  // namespace engine
}  // namespace krylom
