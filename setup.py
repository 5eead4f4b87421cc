"""Builds the Python package: the compiled part tallow._tallow through the
project's own CMake build (the library's sources with its flags), the
version from the CMake project. Used by pip through pyproject.toml."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# setuptools' own build files, apart from the project's build trees.
BUILD_BASE = "build-python"


def cmake_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*tallow\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not m:
        raise RuntimeError("CMakeLists.txt has no project(tallow VERSION ...)")
    return m.group(1)


class CMakeBuild(build_ext):
    """Configures the project with CMake (no tests, benchmarks or fuzz
    targets) and builds the module's target, then copies the module and
    the _version.py CMake wrote into the package."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DTALLOW_TESTS=OFF", "-DTALLOW_BENCH=OFF", "-DTALLOW_FUZZ=OFF", "-DTALLOW_PYTHON=ON",
            f"-DPYTHON_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", build, "--target", "_tallow", "-j", jobs])
        built = os.path.join(build, "python", "tallow")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        module = [f for f in os.listdir(built) if f.startswith("_tallow") and f.endswith(".so")]
        if len(module) != 1:
            raise RuntimeError(f"CMake built {module} in {built}, not one module")
        shutil.copyfile(os.path.join(built, module[0]), target)
        shutil.copymode(os.path.join(built, module[0]), target)
        shutil.copyfile(os.path.join(built, "_version.py"),
                        os.path.join(os.path.dirname(target), "_version.py"))


os.makedirs(os.path.join(ROOT, BUILD_BASE), exist_ok=True)
setup(
    version=cmake_version(),
    ext_modules=[Extension("tallow._tallow", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
