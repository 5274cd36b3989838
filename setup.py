"""Builds the `nimbrook` extension with the project's CMake build.

`pip install --no-build-isolation .` configures and builds the module in a
temporary directory, linking the llama.cpp libraries from the cache that
./scripts/setup fills (CMakeLists.txt knows where), and installs the module
with its `.pyi` stub. Nothing is written into the source tree: setuptools'
own build and metadata folders live in the temporary directory as well.
"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SCRATCH = tempfile.mkdtemp(prefix="nimbrook-build-")
atexit.register(shutil.rmtree, SCRATCH, ignore_errors=True)


def build_jobs():
    """The CPUs this process may run on (a taskset or a container limit
    leaves fewer than the machine has), unless CMAKE_BUILD_PARALLEL_LEVEL
    names a number."""
    named = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "")
    if named.isdigit() and int(named) > 0:
        return int(named)
    return len(os.sched_getaffinity(0))


def say(text):
    print(f"nimbrook: {text}", flush=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        build_dir = os.path.join(SCRATCH, "cmake")
        jobs = build_jobs()
        # Only the module and the libraries it links: no test programs,
        # fuzz targets or benchmarks (nor the test framework they need).
        say("configuring the build")
        subprocess.run(
            ["cmake", "-S", HERE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
             "-DNIMBROOK_TESTS=OFF", "-DNIMBROOK_FUZZ=OFF", "-DNIMBROOK_BENCH=OFF",
             f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        # CMake reports each file as it goes ("[ 42%] Building ..."); pip
        # shows those lines with -v.
        say(f"building the module with {jobs} parallel jobs")
        subprocess.run(["cmake", "--build", build_dir, "--target", "nimbrook_module",
                        "-j", str(jobs)], check=True)
        shutil.copyfile(os.path.join(build_dir, "python", os.path.basename(target)), target)
        shutil.copyfile(os.path.join(HERE, "python", "nimbrook.pyi"),
                        os.path.join(os.path.dirname(target), "nimbrook.pyi"))
        say("module built")


setup(
    ext_modules=[Extension("nimbrook", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "build": {"build_base": os.path.join(SCRATCH, "setuptools")},
        "egg_info": {"egg_base": SCRATCH},
    },
)
