"""Where this interpreter looks for packages installed under a prefix.

Usage: python3 python_site_dir.py PREFIX

Prints two lines: the folder relative to PREFIX, and "searched" when this
interpreter has it on sys.path, or "not searched" when PREFIX holds none of
its package folders, in which case the folder is the layout the interpreter
would give an installation there (PYTHONPATH must name it). Among several
package folders under PREFIX, the shallowest wins (Debian's python3 searches
/usr/lib/python3/dist-packages and /usr/local/lib/python3.X/dist-packages,
both under /usr).
"""

import os
import sys
import sysconfig


def main():
    prefix = os.path.realpath(sys.argv[1])
    found = []
    for entry in sys.path:
        if entry and os.path.basename(entry) in ("site-packages", "dist-packages"):
            real = os.path.realpath(entry)
            if real.startswith(prefix + os.sep):
                found.append(os.path.relpath(real, prefix))
    if found:
        print(min(found, key=lambda p: len(p.split(os.sep))).replace(os.sep, "/"))
        print("searched")
        return
    scheme = "nt" if os.name == "nt" else "posix_prefix"
    path = sysconfig.get_path("purelib", scheme, vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(path, prefix).replace(os.sep, "/"))
    print("not searched")


if __name__ == "__main__":
    main()
