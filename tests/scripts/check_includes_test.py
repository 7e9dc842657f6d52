#!/usr/bin/env python3
"""The include-order check on small trees: which includes it lets through and which it names."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import check_includes  # noqa: E402

# (what, file, include, the fault expected or None when the include is allowed)
CASES = [
    ("a face from a wing", "src/projects/assetproto.cpp", "src/faces/bridge.h",
     "src/projects/assetproto.cpp:1: projects includes faces (src/faces/bridge.h)"),
    ("a wing from the shell interface", "src/shell/ipc.cpp", "src/projects/assetproto.h",
     "src/shell/ipc.cpp:1: shell includes projects (src/projects/assetproto.h)"),
    ("core from the shell interface", "src/shell/shell.h", "src/core/runtime.h",
     "src/shell/shell.h:1: shell includes core (src/core/runtime.h)"),
    ("a wing from core", "src/core/jobs.cpp", "src/diag/actionlog.h",
     "src/core/jobs.cpp:1: core includes diag (src/diag/actionlog.h)"),
    ("a wing to come from the one below it", "src/media/jobs.cpp", "src/render/frames.h",
     "src/media/jobs.cpp:1: media includes render (src/render/frames.h)"),
    ("the program from a face", "src/faces/bridge.cpp", "src/app/run.h",
     "src/faces/bridge.cpp:1: faces includes app (src/app/run.h)"),
    ("the shell interface from core", "src/core/app.h", "src/shell/shell.h", None),
    ("a wing from a face", "src/faces/bridge.cpp", "src/projects/assetproto.h", None),
    ("a face from the program", "src/app/run.cpp", "src/faces/headless.h", None),
    ("a lower wing from a wing to come", "src/calendar/sync.cpp", "src/net/http.h", None),
    ("its own layer", "src/projects/moves.cpp", "src/projects/copyjob.h", None),
    ("the old shell folder", "src/core/app.h", "shell/ipc.h",
     "src/core/app.h:1: shell/ipc.h is in no layer"),
    ("a folder that is no layer", "src/extras/x.cpp", "src/core/text.h",
     "src/extras/x.cpp: in no layer"),
    ("a file straight in src", "src/x.cpp", "src/core/text.h", "src/x.cpp: in no layer"),
    ("a test", "tests/faces/bridge_test.cpp", "src/app/run.h", None),
]


def tree_with(root, path, include):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(f'#include "{include}"\n\n#include <vector>\nint x;\n')


class IncludeOrder(unittest.TestCase):
    def test_cases(self):
        for what, path, include, fault in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree_with(root, path, include)
                self.assertEqual(check_includes.faults_in(root), [fault] if fault else [])
                self.assertEqual(check_includes.main(root), 1 if fault else 0)

    def test_every_fault_of_a_tree_is_named(self):
        # One upward include does not hide the next, in the same file or another.
        with tempfile.TemporaryDirectory() as root:
            tree_with(root, "src/store/sync.cpp", "src/files/files.h")
            with open(os.path.join(root, "src/store/sync.cpp"), "a", encoding="utf-8") as f:
                f.write('  #  include "src/app/call.h"\n')
            tree_with(root, "src/shell/ipc.h", "src/faces/answers.h")
            self.assertEqual(check_includes.faults_in(root), [
                "src/shell/ipc.h:1: shell includes faces (src/faces/answers.h)",
                "src/store/sync.cpp:1: store includes files (src/files/files.h)",
                "src/store/sync.cpp:5: store includes app (src/app/call.h)",
            ])


if __name__ == "__main__":
    unittest.main()
