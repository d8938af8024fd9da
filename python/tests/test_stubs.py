"""The type stubs describe the functions the module really has."""

import ast
import inspect
import pathlib
import textwrap

import trell


def signature(function_node):
    arguments = function_node.args
    names = [a.arg for a in arguments.args]
    defaults = [ast.literal_eval(d) for d in arguments.defaults]
    keywords = [a.arg for a in arguments.kwonlyargs]
    keyword_defaults = [ast.literal_eval(d) for d in arguments.kw_defaults]
    return names, defaults, keywords, keyword_defaults


def definition(function):
    if inspect.isfunction(function):
        return ast.parse(textwrap.dedent(inspect.getsource(function))).body[0]
    # pybind11 starts each docstring with the signature, in Python syntax.
    first_line = function.__doc__.splitlines()[0]
    return ast.parse(f"def {first_line}: pass").body[0]


def test_stub_signatures_match_the_module():
    stub = ast.parse(pathlib.Path(trell.__file__).with_suffix(".pyi").read_text())
    stubbed = {
        node.name: node for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))
    }
    assert sorted(stubbed) == sorted(trell.__all__)
    for name in trell.__all__:
        assert ast.get_docstring(stubbed[name]), name
        if isinstance(stubbed[name], ast.ClassDef):
            assert inspect.isclass(getattr(trell, name)), name
            if hasattr(getattr(trell, name), "_fields"):  # a named tuple: its fields in order
                fields = [n.target.id for n in stubbed[name].body if isinstance(n, ast.AnnAssign)]
                assert tuple(fields) == getattr(trell, name)._fields, name
            continue
        assert signature(stubbed[name]) == signature(definition(getattr(trell, name))), name
        assert getattr(trell, name).__doc__, name
