"""The build backend of the velquist package, named by pyproject.toml
(backend-path): builds the wheel, an editable wheel and the sdist of this
folder with the standard library alone, so that ``pip install ./python``
fetches nothing and needs neither setuptools nor wheel. The package is pure
Python: the libraries it loads are built and installed by CMake.

The metadata is pyproject.toml's [project] table; the version is
``__version__`` of velquist/__init__.py. The wheel holds every .py file of
velquist/ and its sub-packages, but _installed.py, which cmake --install
writes for its own layout, and the package's data: the store's schema
(store_schema.sql).
"""

import base64
import gzip
import hashlib
import io
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "velquist"
NOT_SHIPPED = {"_installed.py"}
SHIPPED_ENDINGS = (".py", ".sql")
# Fixed times, so that one source gives the same archives byte for byte.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
TAR_TIME = 315532800


class BuildError(Exception):
    pass


# pyproject.toml

def read_toml(text):
    """The subset of TOML that pyproject.toml uses: [tables], bare or quoted
    keys, basic and literal strings, integers, booleans, arrays (over several
    lines) and inline tables. Anything else is an error."""
    out, pos = {}, 0
    table = out
    while True:
        pos = _skip(text, pos, newlines=True)
        if pos == len(text):
            return out
        if text.startswith("[[", pos):
            raise BuildError("pyproject.toml: arrays of tables are not read by this backend")
        if text[pos] == "[":
            end = text.index("]", pos)
            table = out
            for key in _keys(text[pos + 1:end]):
                table = table.setdefault(key, {})
            pos = end + 1
        else:
            pos = _pair(text, pos, table)
        pos = _skip(text, pos, newlines=False)
        if pos < len(text) and text[pos] != "\n":
            raise BuildError("pyproject.toml: unexpected %r at offset %d" % (text[pos:pos + 20], pos))


def _skip(text, pos, newlines):
    """Past blanks and comments (and line ends when ``newlines``)."""
    while pos < len(text):
        c = text[pos]
        if c == "#":
            end = text.find("\n", pos)
            pos = len(text) if end < 0 else end
        elif c in " \t\r" or (newlines and c == "\n"):
            pos += 1
        else:
            break
    return pos


def _keys(dotted):
    return [k.strip().strip('"').strip("'") for k in dotted.split(".")]


def _pair(text, pos, table):
    eq = text.index("=", pos)
    *parents, last = _keys(text[pos:eq])
    for key in parents:
        table = table.setdefault(key, {})
    value, pos = _value(text, _skip(text, eq + 1, newlines=False))
    table[last] = value
    return pos


_STRING_ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}


def _value(text, pos):
    c = text[pos]
    if c == '"':
        chars, pos = [], pos + 1
        while text[pos] != '"':
            if text[pos] == "\\":
                e = text[pos + 1]
                if e in "uU":
                    digits = 4 if e == "u" else 8
                    chars.append(chr(int(text[pos + 2:pos + 2 + digits], 16)))
                    pos += 2 + digits
                    continue
                chars.append(_STRING_ESCAPES[e])
                pos += 2
            else:
                chars.append(text[pos])
                pos += 1
        return "".join(chars), pos + 1
    if c == "'":
        end = text.index("'", pos + 1)
        return text[pos + 1:end], end + 1
    if c in "[{":
        close, items, pos = "]" if c == "[" else "}", [] if c == "[" else {}, pos + 1
        while True:
            pos = _skip(text, pos, newlines=c == "[")
            if text[pos] == close:
                return items, pos + 1
            if c == "[":
                item, pos = _value(text, pos)
                items.append(item)
            else:
                pos = _pair(text, pos, items)
            pos = _skip(text, pos, newlines=c == "[")
            if text[pos] == ",":
                pos += 1
    word = re.match(r"[A-Za-z0-9_+\-.]+", text[pos:])
    if word and word.group() in ("true", "false"):
        return word.group() == "true", pos + len(word.group())
    if word and re.fullmatch(r"[+-]?\d+", word.group()):
        return int(word.group()), pos + len(word.group())
    raise BuildError("pyproject.toml: a value this backend does not read at offset %d: %r" % (pos, text[pos:pos + 20]))


# The [project] keys this backend turns into metadata; any other is an error
# rather than something silently left out of the wheel.
_PROJECT_KEYS = {"name", "dynamic", "description", "requires-python", "license", "classifiers", "dependencies",
                 "optional-dependencies"}


def project():
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as f:
        p = dict(read_toml(f.read())["project"])
    unknown = sorted(set(p) - _PROJECT_KEYS)
    if unknown:
        raise BuildError("pyproject.toml: [project] keys this backend does not build: %s" % ", ".join(unknown))
    if p.get("dynamic") != ["version"] or "version" in p:
        raise BuildError('pyproject.toml: the version is dynamic = ["version"], __version__ of velquist/__init__.py')
    with open(os.path.join(HERE, PACKAGE, "__init__.py"), encoding="utf-8") as f:
        found = re.search(r'^__version__ = "([^"]+)"$', f.read(), re.M)
    if not found:
        raise BuildError("velquist/__init__.py has no __version__ line")
    p["version"] = found.group(1)
    return p


def metadata(p):
    """Core metadata (METADATA of the wheel, PKG-INFO of the sdist)."""
    lines = ["Metadata-Version: 2.1", "Name: " + p["name"], "Version: " + p["version"]]
    if "description" in p:
        lines.append("Summary: " + p["description"])
    if "license" in p:
        lines.append("License: " + p["license"]["text"])
    if "requires-python" in p:
        lines.append("Requires-Python: " + p["requires-python"])
    lines += ["Classifier: " + c for c in p.get("classifiers", [])]
    lines += ["Requires-Dist: " + d for d in p.get("dependencies", [])]
    for extra, wanted in p.get("optional-dependencies", {}).items():
        lines.append("Provides-Extra: " + extra)
        lines += ['Requires-Dist: %s; extra == "%s"' % (d, extra) for d in wanted]
    return "\n".join(lines) + "\n"


# The archives

def _sources():
    """(path in the archive, file) of every .py and .sql file of the package."""
    out = []
    for folder, dirs, files in os.walk(os.path.join(HERE, PACKAGE)):
        dirs[:] = sorted(d for d in dirs if os.path.isfile(os.path.join(folder, d, "__init__.py")))
        for name in sorted(files):
            if name.endswith(SHIPPED_ENDINGS) and name not in NOT_SHIPPED:
                path = os.path.join(folder, name)
                out.append((os.path.relpath(path, HERE).replace(os.sep, "/"), path))
    return out


def _wheel(directory, p, contents):
    """Writes the wheel of ``contents`` ((archive path, bytes) pairs)."""
    base = "%s-%s" % (p["name"], p["version"])
    info = base + ".dist-info"
    files = list(contents) + [
        (info + "/METADATA", metadata(p).encode()),
        (info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: velquist build_backend\nRoot-Is-Purelib: true\n"
                          b"Tag: py3-none-any\n"),
    ]
    record = []
    for name, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d\n" % (name, digest, len(data)))
    record.append(info + "/RECORD,,\n")
    files.append((info + "/RECORD", "".join(record).encode()))
    wheel = base + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            entry = zipfile.ZipInfo(name, ZIP_TIME)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, data)
    return wheel


def _read(path):
    with open(path, "rb") as f:
        return f.read()


# The hooks pip calls

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, project(), [(name, _read(path)) for name, path in _sources()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose .pth file puts this folder on the path: the package runs
    from its source tree, and finds the libraries of the build folder there."""
    p = project()
    return _wheel(wheel_directory, p, [("%s.pth" % p["name"], (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    p = project()
    base = "%s-%s" % (p["name"], p["version"])
    files = [("PKG-INFO", metadata(p).encode()), ("pyproject.toml", _read(os.path.join(HERE, "pyproject.toml"))),
             ("build_backend.py", _read(os.path.abspath(__file__)))]
    files += [(name, _read(path)) for name, path in _sources()]
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, data in files:
            entry = tarfile.TarInfo("%s/%s" % (base, name))
            entry.size, entry.mtime, entry.mode = len(data), TAR_TIME, 0o644
            t.addfile(entry, io.BytesIO(data))
    sdist = base + ".tar.gz"
    with open(os.path.join(sdist_directory, sdist), "wb") as f, gzip.GzipFile(fileobj=f, mode="wb", mtime=0) as z:
        z.write(archive.getvalue())
    return sdist
