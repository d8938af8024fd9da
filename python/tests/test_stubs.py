"""The type stubs describe the functions the module really has."""

import ast
import inspect
import pathlib

import trell


def signature(function_node):
    arguments = function_node.args
    names = [a.arg for a in arguments.args]
    defaults = [ast.literal_eval(d) for d in arguments.defaults]
    keywords = [a.arg for a in arguments.kwonlyargs]
    keyword_defaults = [ast.literal_eval(d) for d in arguments.kw_defaults]
    return names, defaults, keywords, keyword_defaults


def module_signature(function):
    """What a caller sees: a Python function's signature (the method keywords that trell.flow
    and trell.track take from the library's table among them), an extension function's first
    docstring line (pybind11 starts each docstring with the signature, in Python syntax)."""
    if not inspect.isfunction(function):
        first_line = function.__doc__.splitlines()[0]
        return signature(ast.parse(f"def {first_line}: pass").body[0])
    names, defaults, keywords, keyword_defaults = [], [], [], []
    for p in inspect.signature(function).parameters.values():
        if p.kind is p.KEYWORD_ONLY:
            keywords.append(p.name)
            keyword_defaults.append(None if p.default is p.empty else p.default)
        elif p.kind is p.POSITIONAL_OR_KEYWORD:
            names.append(p.name)
            if p.default is not p.empty:
                defaults.append(p.default)
        elif p.kind is p.VAR_KEYWORD:
            keywords.append("**" + p.name)
    return names, defaults, keywords, keyword_defaults


def stub_signature(function_node):
    names, defaults, keywords, keyword_defaults = signature(function_node)
    if function_node.args.kwarg:
        keywords.append("**" + function_node.args.kwarg.arg)
    return names, defaults, keywords, keyword_defaults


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
        assert stub_signature(stubbed[name]) == module_signature(getattr(trell, name)), name
        assert getattr(trell, name).__doc__, name
