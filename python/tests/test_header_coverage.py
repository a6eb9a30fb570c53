"""The package declares exactly what the public headers hold: every function with its argument
and result types, every constant and enum value, every callback type and structure layout."""

import ctypes
import os
import re
import subprocess
import tempfile

import pytest

from conftest import SOURCE_DIR
from lumvex import enums, native, virtual

HEADERS = [os.path.join(SOURCE_DIR, "include", name) for name in ("lumvex.h", "lumvex_virtual.h")]

SCALARS = {
    "void": "void", "bool": "bool", "float": "f32", "double": "f64", "int": "i32", "int32_t": "i32",
    "uint32_t": "u32", "int64_t": "i64", "uint64_t": "u64", "intptr_t": "iptr", "char": "i8",
    "unsigned char": "u8", "uint8_t": "u8",
}


def _source():
    text = ""
    for path in HEADERS:
        with open(path) as f:
            text += f.read() + "\n"
    return text


def _strip(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return text


class Header:
    def __init__(self):
        raw = _strip(_source())
        self.defines = {m.group(1): int(m.group(2), 0)
                        for m in re.finditer(r"^\s*#define\s+(LX\w+)\s+(0x[0-9A-Fa-f]+|\d+)\s*$", raw, re.M)}
        self.function_macros = re.findall(r"^\s*#define\s+(LX\w+)\(", raw, re.M)
        code = re.sub(r"^\s*#.*$", " ", raw, flags=re.M)
        self.typedefs = {}
        for base, name in re.findall(r"typedef\s+([\w ]+?)\s+(\w+)\s*;", code):
            self.typedefs[name] = base.strip()
        self.callbacks = {name: self._params(params)
                          for ret, name, params in re.findall(r"typedef\s+(\w[\w\s\*]*?)\s*\(\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;", code)}
        self.callback_results = {name: ret.strip() for ret, name, _ in
                                 re.findall(r"typedef\s+(\w[\w\s\*]*?)\s*\(\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;", code)}
        self.structs = {}
        for body, name in re.findall(r"typedef\s+struct\s+\w*\s*\{(.*?)\}\s*(\w+)\s*;", code, re.S):
            fields = []
            for declaration in body.split(";"):
                declaration = " ".join(declaration.split())
                if not declaration:
                    continue
                m = re.match(r"((?:const\s+)?[\w ]+?[\s\*]+)(\w.*)$", declaration)
                for declarator in m.group(2).split(","):
                    fields.append(re.sub(r"[\s\*]|\[.*\]", "", declarator))
            self.structs[name] = fields
        self.enums = {}
        for body in re.findall(r"enum\s*\{(.*?)\}\s*;", code, re.S):
            for name, value in re.findall(r"(LX\w+)\s*=\s*(0x[0-9A-Fa-f]+|-?\d+)", body):
                self.enums[name] = int(value, 0)
        self.functions = {}
        for ret, name, params in re.findall(r"LUMVEX_API\s+(?!extern)([\w\s\*]+?)\s*\b(LX\w+)\s*\(([^)]*)\)\s*;", code):
            self.functions[name] = (ret.strip(), self._params(params))
        self.data = re.findall(r"LUMVEX_API\s+extern\s+[\w\s]+?\b(\w+)\s*(?:\[\s*\])?\s*;", code)

    @staticmethod
    def _params(params):
        params = " ".join(params.split())
        if params in ("", "void"):
            return []
        types = []
        for param in params.split(","):
            param = param.strip()
            m = re.match(r"(.*?)(\w+)\s*$", param)
            declared = m.group(1) if m and (m.group(1).strip() and not m.group(1).strip().endswith("const")
                                            or "*" in m.group(1)) else param
            types.append(declared.strip())
        return types

    def kind(self, c_type):
        """A C type reduced to what ctypes must match: a scalar, a pointer, a text or a callback."""
        c_type = " ".join(c_type.replace("*", " * ").split())
        stars = c_type.count("*")
        base = " ".join(w for w in c_type.replace("*", " ").split() if w != "const")
        if stars:
            if base == "char" and stars == 1:
                return "text"
            return "ptr"
        if base in self.callbacks:
            result = self.kind(self.callback_results[base])
            return f"fn({result}: {', '.join(self.kind(p) for p in self.callbacks[base])})"
        while base in self.typedefs:
            base = self.typedefs[base]
        return SCALARS[base]


CTYPES = {
    ctypes.c_bool: "bool", ctypes.c_float: "f32", ctypes.c_double: "f64", ctypes.c_int32: "i32",
    ctypes.c_uint32: "u32", ctypes.c_int64: "i64", ctypes.c_uint64: "u64", ctypes.c_ssize_t: "iptr",
    ctypes.c_uint8: "u8", ctypes.c_char: "i8", ctypes.c_void_p: "ptr", ctypes.c_char_p: "text",
}
# Where ctypes' 64-bit integer and its ssize_t are one type (LP64 machines), so are the two kinds.
if ctypes.c_int64 is ctypes.c_ssize_t:
    CTYPES[ctypes.c_int64] = "i64"
    SCALARS["intptr_t"] = "i64"


def ctypes_kind(t):
    if t is None:
        return "void"
    if isinstance(t, type) and issubclass(t, ctypes._CFuncPtr):
        return f"fn({ctypes_kind(t._restype_)}: {', '.join(ctypes_kind(a) for a in t._argtypes_)})"
    if t in CTYPES:
        return CTYPES[t]
    if isinstance(t, type) and issubclass(t, ctypes._Pointer):
        return "ptr"
    raise AssertionError(f"unexpected ctypes type {t}")


@pytest.fixture(scope="module")
def header():
    return Header()


def test_the_parser_sees_the_whole_interface(header):
    # A parser that silently read nothing would pass every check below.
    assert len(header.functions) > 90
    assert len(header.enums) > 80
    assert {"LXVirtualCameraDescription", "LXVirtualCameraState"} <= set(header.structs)
    assert set(header.callbacks) >= {"LXLogHandler", "LXSampleBufferHandler"}
    assert header.functions["LXPixelBufferOutputConvert"][1][0] == "uint8_t* const*"


def test_every_function_is_declared_with_the_headers_types(header):
    table = {name: (result, arguments) for name, result, arguments in native.FUNCTIONS}
    missing = sorted(set(header.functions) - set(table))
    assert not missing, f"functions in the headers but not in the package: {missing}"
    unknown = sorted(set(table) - set(header.functions))
    assert not unknown, f"functions in the package but not in the headers: {unknown}"
    wrong = []
    for name, (c_result, c_params) in header.functions.items():
        result, arguments = table[name]
        if len(arguments) != len(c_params):
            wrong.append(f"{name}: {len(arguments)} arguments, the header has {len(c_params)}")
            continue
        if ctypes_kind(result) != header.kind(c_result):
            wrong.append(f"{name}: returns {ctypes_kind(result)}, the header {c_result}")
        for i, (argument, c_param) in enumerate(zip(arguments, c_params)):
            if ctypes_kind(argument) != header.kind(c_param):
                wrong.append(f"{name} argument {i}: {ctypes_kind(argument)}, the header {c_param}")
    assert not wrong, "\n".join(wrong)


def test_the_library_exports_every_declared_function():
    assert native.missing_functions == ()
    lib = native.lib()
    for name, result, arguments in native.FUNCTIONS:
        function = getattr(lib, name)
        assert function.restype is result and tuple(function.argtypes) == tuple(arguments), name


def test_every_constant_has_its_value(header):
    constants = dict(header.enums)
    constants.update(header.defines)
    wrong = [f"{name} = {value}: package has {getattr(native, name, 'nothing')}"
             for name, value in constants.items() if getattr(native, name, None) != value]
    assert not wrong, "\n".join(wrong)
    for name in header.function_macros:
        assert callable(getattr(native, name, None)), f"macro {name} missing"
    assert native.LXVirtualModeBit(3) == 8


def test_every_enum_value_has_a_python_member(header):
    prefixes = dict(enums.C_PREFIXES)
    prefixes.update(virtual.C_PREFIXES)
    unplaced, wrong = [], []
    for name, value in header.enums.items():
        prefix = max((p for p in prefixes if name.startswith(p)), key=len, default=None)
        if prefix is None:
            unplaced.append(name)
        elif value not in {int(member) for member in prefixes[prefix]}:
            wrong.append(f"{name} = {value} has no member in {prefixes[prefix].__name__}")
    assert not unplaced, f"constants with no Python enumeration: {unplaced}"
    assert not wrong, "\n".join(wrong)


def test_every_callback_type_matches(header):
    assert set(header.callbacks) == set(native.CALLBACK_TYPES)
    for name in header.callbacks:
        assert ctypes_kind(native.CALLBACK_TYPES[name]) == header.kind(name), name


def test_exported_data_is_read():
    import lumvex
    assert set(Header().data) == {name for name, _ in native.DATA}
    assert lumvex.VERSION_NUMBER == 1.0
    assert lumvex.VERSION_STRING == "@(#)PROGRAM:Lumvex  PROJECT:Lumvex-1\n"


def test_structures_have_the_compilers_layout(header):
    """Field order from the headers; offsets and sizes from the C compiler itself."""
    assert set(header.structs) == set(native.STRUCTURES)
    for name, fields in header.structs.items():
        assert [f for f, _ in native.STRUCTURES[name]._fields_] == fields, name
    program = ["#include <stddef.h>", "#include <stdio.h>", '#include "lumvex_virtual.h"', "int main(void) {"]
    for name, fields in header.structs.items():
        program.append(f'    printf("{name} %zu\\n", sizeof({name}));')
        for field in fields:
            program.append(f'    printf("{name}.{field} %zu\\n", offsetof({name}, {field}));')
    program += ["    return 0;", "}"]
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "layout.c")
        with open(source, "w") as f:
            f.write("\n".join(program))
        binary = os.path.join(work, "layout")
        subprocess.run(["cc", "-std=c99", "-I", os.path.join(SOURCE_DIR, "include"), source, "-o", binary],
                       check=True)
        output = subprocess.run([binary], check=True, capture_output=True, text=True).stdout
    expected = dict(line.rsplit(" ", 1) for line in output.splitlines())
    for name, cls in native.STRUCTURES.items():
        assert ctypes.sizeof(cls) == int(expected[name]), name
        for field, _ in cls._fields_:
            assert getattr(cls, field).offset == int(expected[f"{name}.{field}"]), f"{name}.{field}"


def test_every_function_has_a_python_wrapper():
    """Declared is not enough: each function is called somewhere in the package's own code."""
    package = os.path.join(SOURCE_DIR, "python", "lumvex")
    code = ""
    for name in sorted(os.listdir(package)):
        if name.endswith(".py") and name != "native.py":
            with open(os.path.join(package, name)) as f:
                code += f.read()
    unwrapped = [name for name, _, _ in native.FUNCTIONS if not re.search(rf"\b{name}\b", code)]
    assert not unwrapped, f"functions with no wrapper: {unwrapped}"
