"""Every public function, class and method of the package, the compiled
part included, has a numpydoc docstring that help() shows."""
import inspect
import pydoc

import pytest

import tallow
import tallow.dask
from tallow import _tallow


def public_callables():
    out = []
    for module, names in ((tallow, tallow.__all__), (tallow.dask, tallow.dask.__all__),
                          (_tallow, [n for n in dir(_tallow) if not n.startswith("_")])):
        for name in names:
            obj = getattr(module, name)
            if isinstance(obj, str):
                continue  # __version__
            out.append((f"{module.__name__}.{name}", obj))
            if inspect.isclass(obj):
                for attr, member in vars(obj).items():
                    if not attr.startswith("_"):
                        out.append((f"{module.__name__}.{name}.{attr}", getattr(obj, attr)))
    return out


CALLABLES = public_callables()


@pytest.mark.parametrize("name, obj", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_numpydoc_docstring(name, obj):
    doc = inspect.getdoc(obj)
    assert doc and doc.strip(), name
    if inspect.isclass(obj) or isinstance(obj, property) or not callable(obj):
        return  # a class says what it is; a property its type and meaning
    sections = ("Parameters\n----------", "Returns\n-------")
    try:
        takes = [p for p in inspect.signature(obj).parameters if p not in ("self", "cls")]
    except ValueError:  # a binding: its signature is the docstring's first line
        takes = None
    assert any(s in doc for s in sections), name
    if takes:
        assert "Parameters\n----------" in doc, name
        for p in takes:
            assert p in doc, (name, p)


def test_help_shows_the_docstrings():
    text = pydoc.render_doc(tallow.Perceptron, renderer=pydoc.plaintext)
    assert "Parameters" in text and "passes : int" in text and "classes_ :" in text
    text = pydoc.render_doc(_tallow, renderer=pydoc.plaintext)
    assert "Trains the perceptron exactly as tallow_fit does" in text


def test_version_is_the_projects():
    import os, re
    cmake = os.path.join(os.path.dirname(__file__), "../../CMakeLists.txt")
    with open(cmake) as f:
        assert tallow.__version__ == re.search(r"project\(tallow VERSION ([0-9.]+)", f.read())[1]
