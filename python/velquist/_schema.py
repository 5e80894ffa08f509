"""The store's schema, read from store_schema.sql beside this file, which the
program embeds when it is built: the parts of the file by name, each a
script of statements, and the header's application id and format version.
The standard library alone: workers of velquist.distributed import it too.
"""

import os
import re

_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_schema.sql")


def _parts(text):
    """Each "-- part: NAME" line to the next, without the lines that begin
    with "--" and the blank lines at either end."""
    parts, name = {}, None
    for line in text.splitlines(True):
        m = re.match(r"-- part: (\w+)\s*$", line)
        if m:
            name = m.group(1)
            parts[name] = ""
        elif name is not None and not line.startswith("--"):
            parts[name] += line
    return {k: v.strip() + "\n" for k, v in parts.items()}


with open(_PATH, encoding="utf-8") as _f:
    PARTS = _parts(_f.read())

APPLICATION_ID = int(re.search(r"PRAGMA application_id = (\d+);", PARTS["header"]).group(1))
FORMAT_VERSION = int(re.search(r"PRAGMA user_version = (\d+);", PARTS["header"]).group(1))


def statements(part):
    """The statements of a part, one a string, without their semicolons."""
    return [t for t in PARTS[part].split(";\n") if t.strip()]
