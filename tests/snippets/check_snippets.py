#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
"""Compiles every C++ snippet of the given Markdown files as it stands.

Each ```cpp block follows a line that says how it compiles:
    <!-- snippet: statements -->     the body of a function
    <!-- snippet: declarations -->   a file's declarations
Both see tests/snippets/prelude.h, which declares the names a reader's own
program would have (a request, a queue, a pool, a logger). An #include line
of a snippet is put at the top of the file. A block without such a line
fails, so that no snippet goes unchecked.

    check_snippets.py --compile COMMAND... -- FILE.md...
"""
import pathlib
import re
import subprocess
import sys
import tempfile

MARK = re.compile(r"<!-- snippet: (statements|declarations) -->")


def snippets(path):
    """(line, kind, code) for each ```cpp block of a Markdown file."""
    lines = path.read_text().splitlines()
    found = []
    for index, line in enumerate(lines):
        if line.strip() != "```cpp":
            continue
        mark = MARK.fullmatch(lines[index - 1].strip()) if index > 0 else None
        end = next(i for i in range(index + 1, len(lines)) if lines[i].strip() == "```")
        found.append((index + 1, mark.group(1) if mark else None, lines[index + 1:end]))
    return found


def translation_unit(kind, code):
    includes = [line for line in code if line.startswith("#include")]
    body = "\n".join(line for line in code if not line.startswith("#include"))
    if kind == "statements":
        body = "void Snippet() {\n" + body + "\n}"
    return "\n".join(includes + ['#include "snippets/prelude.h"', "namespace Snippets {", body, "}", ""])


def main():
    separator = sys.argv.index("--")
    compile_command = sys.argv[sys.argv.index("--compile") + 1:separator]
    failures = 0
    checked = 0
    for name in sys.argv[separator + 1:]:
        path = pathlib.Path(name)
        for line, kind, code in snippets(path):
            where = f"{path.name}:{line}"
            if kind is None:
                print(f"{where}: no <!-- snippet: statements|declarations --> line before the block")
                failures += 1
                continue
            with tempfile.NamedTemporaryFile("w", suffix=".cpp") as source:
                source.write(translation_unit(kind, code))
                source.flush()
                result = subprocess.run(compile_command + [source.name], capture_output=True, text=True)
            checked += 1
            if result.returncode != 0:
                print(f"{where}: does not compile as written:\n{result.stderr}")
                failures += 1
    print(f"{checked} snippets compiled, {failures} failed")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
