"""The type stubs describe the functions the module really has."""

import ast
import pathlib

import trell


def signature(function_node):
    arguments = function_node.args
    names = [a.arg for a in arguments.args]
    defaults = [ast.literal_eval(d) for d in arguments.defaults]
    keywords = [a.arg for a in arguments.kwonlyargs]
    keyword_defaults = [ast.literal_eval(d) for d in arguments.kw_defaults]
    return names, defaults, keywords, keyword_defaults


def test_stub_signatures_match_the_module():
    stub = ast.parse(pathlib.Path(trell.__file__).with_suffix(".pyi").read_text())
    stubbed = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}
    assert sorted(stubbed) == sorted(trell.__all__)
    for name in trell.__all__:
        # pybind11 starts each docstring with the signature, in Python syntax.
        first_line = getattr(trell, name).__doc__.splitlines()[0]
        bound = ast.parse(f"def {first_line}: pass").body[0]
        assert signature(stubbed[name]) == signature(bound), name
        assert ast.get_docstring(stubbed[name]), name
