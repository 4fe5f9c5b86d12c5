"""The Examples of the package's docstrings run as written, and every public
function and class has them."""
import doctest
import importlib
import inspect

import pytest

import krylom_tools

MODULES = ["krylom_tools", "krylom_tools.cli", "krylom_tools.diagnostics", "krylom_tools.driver",
           "krylom_tools.errors", "krylom_tools.examples", "krylom_tools.expm_multiply", "krylom_tools.front",
           "krylom_tools.matrix", "krylom_tools.phi", "krylom_tools.planning", "krylom_tools.records",
           "krylom_tools.store", "krylom_tools.tracing"]
FLAGS = doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS
WITH_EXAMPLES = {"krylom_tools", "krylom_tools.diagnostics", "krylom_tools.driver", "krylom_tools.errors",
                 "krylom_tools.expm_multiply", "krylom_tools.front", "krylom_tools.matrix", "krylom_tools.phi",
                 "krylom_tools.records", "krylom_tools.store"}


# Examples that show the engine's runs: a Lanczos basis, a matrix-free A
ENGINE_EXAMPLES = {"krylom_tools.diagnostics", "krylom_tools.driver", "krylom_tools.front", "krylom_tools.phi",
                   "krylom_tools.records"}


@pytest.mark.parametrize("name", MODULES)
def test_the_examples_run(name, store):  # load_store's example writes the store: put back after
    if name in ENGINE_EXAMPLES and not krylom_tools.backends.available():
        pytest.skip("the examples show the engine module's runs (Lanczos, a matrix-free A, phiv)")
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder(exclude_empty=True)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    for test in finder.find(module, name, globs={}):
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0
    assert (result.attempted > 0) == (name in WITH_EXAMPLES)


def _examples(obj):
    return doctest.DocTestFinder(recurse=False).find(obj, getattr(obj, "__name__", "obj"),
                                                     globs={}) or []


@pytest.mark.parametrize("name", sorted(n for n in krylom_tools.__all__
                                        if n != "KrylomError"
                                        and (inspect.isclass(getattr(krylom_tools, n))
                                             or inspect.isfunction(getattr(krylom_tools, n)))))
def test_every_public_function_and_class_has_examples(name):
    obj = getattr(krylom_tools, name)
    doc = inspect.getdoc(obj) or ""
    assert "Examples\n--------" in doc
    assert any(t.examples for t in _examples(obj))
    if inspect.isfunction(obj) and inspect.signature(obj).parameters:
        assert "Parameters\n----------" in doc and "Returns\n-------" in doc


def test_the_krylom_modules_error_class_is_shown_in_its_module():
    # KrylomError is the krylom module's own class: its example sits in krylom_tools.errors
    from krylom_tools import errors
    assert any("KrylomError" in ex.source for t in _examples(errors) for ex in t.examples)
