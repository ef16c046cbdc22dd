"""Builds the compiled half of the flickerloom package with CMake.

The module is the CMake target flickerloom_python (python/CMakeLists.txt),
built against the Python running this script and pybind11 as CMake finds it
(Debian: pybind11-dev). Environment:
  FLICKERLOOM_PYTHON_BUILD  where setuptools and CMake build (build-python)
  FLICKERLOOM_CMAKE_ARGS    more arguments for CMake's configure step
  CMAKE_BUILD_PARALLEL_LEVEL  compile jobs (default: one per core)
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent
# One version for the command, the library and the package: the project's.
VERSION = re.search(r"project\(Flickerloom VERSION ([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text()).group(1)
BUILD = os.environ.get("FLICKERLOOM_PYTHON_BUILD", "build-python")
# egg_info wants its directory to exist.
os.makedirs(BUILD, exist_ok=True)


def pybind11_cmake_dir():
    """pybind11's CMake files when pybind11 comes as a Python package."""
    try:
        import pybind11
    except ImportError:
        return None
    return pybind11.get_cmake_dir()


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        modules = build / "module"
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DFLICKERLOOM_BUILD_PYTHON=ON",
            "-DFLICKERLOOM_BUILD_CLI=OFF",
            "-DFLICKERLOOM_BUILD_EXTENSION=OFF",
            "-DFLICKERLOOM_BUILD_TESTS=OFF",
            "-DFLICKERLOOM_BUILD_BENCH=OFF",
            "-DFLICKERLOOM_PYTHON=" + sys.executable,
            "-DFLICKERLOOM_PYTHON_MODULE_DIR=" + str(modules),
        ]
        cmake_dir = pybind11_cmake_dir()
        if cmake_dir:
            configure.append("-Dpybind11_DIR=" + cmake_dir)
        configure += shlex.split(os.environ.get("FLICKERLOOM_CMAKE_ARGS", ""))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(build), "--target", "flickerloom_python", "-j", jobs])
        built = sorted(modules.glob("_flickerloom*"))
        if len(built) != 1:
            raise RuntimeError("want one built module in %s, have %s" % (modules, built))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=VERSION,
    ext_modules=[Extension("flickerloom._flickerloom", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD}, "egg_info": {"egg_base": BUILD}},
)
