"""The store's format version and application id, read from the header of
store_schema.sql beside this file: the schema, written once, which the
store's library embeds when it is built (the binding writes no schema of its
own)."""

import os
import re

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_schema.sql"), encoding="utf-8") as _f:
    _TEXT = _f.read()

APPLICATION_ID = int(re.search(r"PRAGMA application_id = (\d+);", _TEXT).group(1))
FORMAT_VERSION = int(re.search(r"PRAGMA user_version = (\d+);", _TEXT).group(1))
