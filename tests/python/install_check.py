"""Installs the package as a Python user does, from a copy of the source
tree (python3 -m pip install --no-build-isolation --target DIR), and
imports it from that directory, away from the build tree: the version is
the CMake project's, the stubs are there, and the module reads, writes and
trains. Usage: install_check.py SOURCE_DIR WORK_DIR (WORK_DIR is emptied)."""
import os
import re
import shutil
import subprocess
import sys
import textwrap


def main(source, work):
    shutil.rmtree(work, ignore_errors=True)
    tree = os.path.join(work, "source")
    # A copy without the build trees, so that nothing is reused from them
    # and the pip build writes nothing into the checkout.
    skipped = shutil.ignore_patterns(".git", "build", "build-*", "__pycache__", "*.egg-info")
    bench = os.path.join(os.path.abspath(source), "bench")

    def ignore(directory, names):
        out = set(skipped(directory, names))
        if os.path.abspath(directory) == bench:
            out |= {"data", "results"} & set(names)  # the benchmarks' inputs and outputs
        return out

    shutil.copytree(source, tree, ignore=ignore)
    target = os.path.join(work, "site")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    env.pop("PYTHONPATH", None)
    subprocess.check_call([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                           "--no-deps", "--target", target, tree], env=env, cwd=work)
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"project\(\s*tallow\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    check = textwrap.dedent(f"""
        import os, sys
        import numpy as np
        import tallow, tallow._tallow
        site = {target!r}
        assert tallow.__file__ == os.path.join(site, "tallow", "__init__.py"), tallow.__file__
        assert tallow._tallow.__file__.startswith(os.path.join(site, "tallow", "_tallow")), \\
            tallow._tallow.__file__
        assert tallow.__version__ == {version!r}, tallow.__version__
        for stub in ("py.typed", "_tallow.pyi", "dask.py", "dask.pyi"):
            assert os.path.exists(os.path.join(site, "tallow", stub)), stub
        tallow.write_examples("x.dat", np.eye(3), [1, -1, 1])
        X, y = tallow.read_examples("x.dat")
        est = tallow.Perceptron(passes=2).fit(X, y)
        assert list(est.predict(X)) == [1.0, -1.0, 1.0]
        print("installed", tallow.__version__)
    """)
    env["PYTHONPATH"] = target
    out = subprocess.run([sys.executable, "-c", check], env=env, cwd=work, capture_output=True,
                         text=True)
    sys.stdout.write(out.stdout)
    sys.stderr.write(out.stderr)
    if out.returncode != 0:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
