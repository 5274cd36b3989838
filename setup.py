"""Builds the `nimbrook` extension with the project's CMake build.

`pip install --no-build-isolation .` runs CMake into build-wheel/ (reusing the
llama.cpp cache that scripts/setup made) and installs the module and its stub.
"""
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(HERE, "build-py"), exist_ok=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        stub = os.path.join(HERE, "python", "nimbrook.pyi")
        shutil.copyfile(stub, os.path.join(os.path.dirname(target), "nimbrook.pyi"))
        # A module already built by the project's own build (NIMBROOK_PREBUILT
        # names that build directory) is installed as it is.
        prebuilt = os.environ.get("NIMBROOK_PREBUILT")
        if prebuilt:
            shutil.copyfile(os.path.join(prebuilt, "python", os.path.basename(target)), target)
            return
        build_dir = os.path.join(HERE, "build-wheel")
        cache = os.environ.get("NIMBROOK_CACHE") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "nimbrook")
        llama_dir = os.path.join(cache, "llama.cpp-3.21.1")
        subprocess.run(
            ["cmake", "-S", HERE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
             "-DNIMBROOK_BENCH=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
             f"-DNIMBROOK_LLAMA_DIR={llama_dir}"],
            check=True)
        subprocess.run(["cmake", "--build", build_dir, "--target", "nimbrook_module", "-j",
                        str(os.cpu_count() or 2)], check=True)
        shutil.copyfile(os.path.join(build_dir, "python", os.path.basename(target)), target)


setup(ext_modules=[Extension("nimbrook", sources=[])], cmdclass={"build_ext": CMakeBuild})
