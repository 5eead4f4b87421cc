"""tools/check_layers.py on small trees: what it must refuse, and what not.

Usage: check_layers_test.py SOURCE_DIR (the tree whose tools/ to test)."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(sys.argv.pop(1), "tools"))
import check_layers  # noqa: E402


def tree(files):
    """A temporary source tree of {path: text}."""
    root = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(root.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


# Headers at several heights; each case adds one file and says what the
# check must find (a piece of the problem's text, or None for none).
BASE = {
    "include/tallow/error.hpp": "",
    "include/tallow/tallow.hpp": '#include "error.hpp"\n',
    "fileio/base/error_values.h": '#include "error.hpp"\n',
    "fileio/io/byte_source.h": '#include "error_values.h"\n',
    "fileio/formats/text_model.h": '#include "byte_source.h"\n',
    "fileio/c_interface/kept_records.h": "",
    "api/api_part.h": "",
    "trainer/training/perceptron.h": "",
    "include/tallow/fileio.h": "",
    "common/command_line.h": '#include "tallow.hpp"\n',
}

CASES = [
    ("own folder and below", "fileio/formats/a.cc", '#include "text_model.h"\n#include "error.hpp"\n', None),
    ("program on public headers and common", "convert/main.cc",
     '#include "tallow.hpp"\n#include "fileio.h"\n#include "error.hpp"\n#include "command_line.h"\n', None),
    ("program on an internal header", "convert/main.cc", '#include "tallow.hpp"\n#include "text_model.h"\n',
     "convert/main.cc:2: #include \"text_model.h\": tallow_convert includes fileio/formats/text_model.h, "
     "which is not a public header"),
    ("program on the API's own header", "trainer/main.cc", '#include "api_part.h"\n', "not a public header"),
    ("common on an internal header", "common/input.cc", '#include "byte_source.h"\n', "not a public header"),
    ("program on its own folder", "trainer/main.cc", '#include "fit_only.h"\n', None),
    ("include above", "fileio/io/a.cc", '#include "text_model.h"\n', "io includes a header of formats, a layer above"),
    ("public API header below", "fileio/formats/a.cc", '  #  include "tallow.hpp"\n', "formats includes a header of api"),
    ("training below formats", "fileio/formats/a.cc", '#include "perceptron.h"\n', "a layer above"),
    ("beside", "api/a.cc", '#include "kept_records.h"\n', "api includes a header of c_interface, a layer beside"),
    ("program beside program", "apply/a.cc", '#include "fit_only.h"\n', "a layer beside"),
    ("path", "fileio/io/a.cc", '#include "../base/error_values.h"\n', "without its folder"),
    ("unknown", "fileio/io/a.cc", '#include "nowhere.h"\n', "no folder of the library holds it"),
    ("twice", "fileio/io/error_values.h", "", "more than one folder holds it"),
    ("unknown folder", "fileio/extra/a.cc", "", "in no layer"),
    ("unknown public header", "include/tallow/extra.hpp", "", "in no layer"),
]


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, path, text, want in CASES:
            with self.subTest(name):
                files = dict(BASE, **{"trainer/fit_only.h": "", path: text})
                with tree(files) as root:
                    problems, _, _ = check_layers.check(root)
                if want is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(want in p for p in problems), problems)

    def test_two_layers_that_include_each_other(self):
        files = dict(BASE)
        files["fileio/io/a.cc"] = '#include "text_model.h"\n'
        with tree(files) as root:
            problems, _, _ = check_layers.check(root)
        self.assertIn("layers that include each other: formats, io", problems)

    def test_exit_status(self):
        with tree(dict(BASE, **{"fileio/io/a.cc": '#include "api_part.h"\n'})) as root:
            self.assertEqual(check_layers.main(["check_layers.py", root]), 1)
        with tree(BASE) as root:
            self.assertEqual(check_layers.main(["check_layers.py", root]), 0)


if __name__ == "__main__":
    unittest.main()
