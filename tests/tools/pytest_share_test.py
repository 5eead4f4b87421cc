"""Checks tools/pytest_share.py: the shares of a session hold every test
once, a file stays whole in one share, the shares are near the same size,
and a malformed share is refused. Usage: pytest_share_test.py SOURCE_DIR"""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../..")
TOOLS = os.path.join(os.path.abspath(SOURCE), "tools")
sys.path.insert(0, TOOLS)
import pytest_share  # noqa: E402

# Test files by their number of tests (a parametrized test counts each case).
FILES = {"test_a.py": 7, "test_b.py": 1, "test_c.py": 4, "test_d.py": 3, "test_e.py": 3}


def collect(directory, share):
    env = dict(os.environ, PYTHONPATH=TOOLS, PYTHONDONTWRITEBYTECODE="1")
    env.pop("TALLOW_PYTEST_SHARE", None)
    if share is not None:
        env["TALLOW_PYTEST_SHARE"] = share
    out = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "pytest_share",
                          "--collect-only", "-q", directory], env=env, capture_output=True, text=True,
                         timeout=120)
    return out.returncode, [line for line in out.stdout.splitlines() if "::" in line], out.stderr


class PytestShare(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        for name, count in FILES.items():
            with open(os.path.join(cls.tmp.name, name), "w", encoding="utf-8") as f:
                f.write("import pytest\n\n@pytest.mark.parametrize('i', range(%d))\n"
                        "def test_case(i):\n    pass\n" % count)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_shares_hold_every_test_once_and_files_whole(self):
        status, everything, err = collect(self.tmp.name, None)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(everything), sum(FILES.values()))
        for shares in (1, 2, 3, 5):
            with self.subTest(shares=shares):
                seen = []
                owner = {}
                for k in range(shares):
                    status, tests, err = collect(self.tmp.name, f"{k}/{shares}")
                    self.assertIn(status, (0, 5), err)  # 5: a share with no tests
                    for test in tests:
                        name = os.path.basename(test.split("::")[0])
                        self.assertEqual(owner.setdefault(name, k), k, test)
                    seen += tests
                self.assertEqual(sorted(seen), sorted(everything))

    def test_owners_balance_the_counts(self):
        # No share is more than the largest file above another; where the
        # files split evenly, the shares are even.
        cases = [
            (FILES, 2, None),
            (FILES, 3, [7, 5, 6]),
            ({"x": 1}, 3, [1, 0, 0]),
            ({"x": 5, "y": 5, "z": 1, "w": 1}, 2, [6, 6]),
            ({"x": 2, "y": 2, "z": 2, "w": 2, "v": 2, "u": 2}, 4, [4, 4, 2, 2]),
        ]
        for files, shares, loads in cases:
            with self.subTest(files=files, shares=shares):
                owner = pytest_share.owners(files, shares)
                self.assertEqual(set(owner), set(files))
                got = [0] * shares
                for name, k in owner.items():
                    self.assertIn(k, range(shares))
                    got[k] += files[name]
                self.assertEqual(sum(got), sum(files.values()))
                self.assertLessEqual(max(got) - min(got), max(files.values()))
                if loads is not None:
                    self.assertEqual(sorted(got), sorted(loads))

    def test_malformed_share_is_refused(self):
        for share in ("2/2", "-1/2", "0/0", "a/b", "1"):
            with self.subTest(share=share):
                status, _, err = collect(self.tmp.name, share)
                self.assertEqual(status, 4, err)  # pytest's usage error
                self.assertIn("TALLOW_PYTEST_SHARE", err)


if __name__ == "__main__":
    unittest.main()
