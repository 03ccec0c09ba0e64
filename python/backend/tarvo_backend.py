"""The tarvo package's build backend (pyproject.toml): setuptools, with its
build_ext handing the extension module to the project's own CMake build, so
that the module pip installs is the one the project builds and tests, from
the same compiler options.

By default the module is built in a CMake build of its own that makes only
the module (no window, tests or benchmarks), for the interpreter running the
build, under build/python-package/ of the checkout. With TARVO_CMAKE_BUILD_DIR
naming a configured build directory (build/release, say) the module is
brought up to date there and taken from it: nothing is built twice. Either
way setuptools' own files (its build tree and the egg-info) go to that
directory too, not into the sources.

Only wheels are built (pip install, python3 -m build --wheel): an sdist would
need the whole C++ tree, which the checkout is.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools import build_meta as _meta
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR_VARIABLE = "TARVO_CMAKE_BUILD_DIR"


def project_version():
    """The version the project's CMakeLists.txt gives, as the build's own
    programs and the .deb carry it."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*tarvo\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        raise RuntimeError(f"no project(tarvo VERSION ...) in {ROOT / 'CMakeLists.txt'}")
    return found.group(1)


def given_build_dir():
    """The configured build directory the environment names, or None."""
    value = os.environ.get(BUILD_DIR_VARIABLE)
    if not value:
        return None
    build = Path(value).resolve()
    if not (build / "CMakeCache.txt").is_file():
        raise RuntimeError(f"{BUILD_DIR_VARIABLE}={value} is not a configured CMake build directory")
    return build


def scratch_dir():
    """Where setuptools works (and the module's own CMake build goes)."""
    build = given_build_dir()
    return build / "python-package" if build else ROOT / "build" / "python-package"


def run(command):
    print(" ".join(str(part) for part in command), flush=True)
    subprocess.run([str(part) for part in command], check=True)


class CMakeBuildExt(build_ext):
    """Builds the extension module with CMake and copies the package's
    built files (the module, _build_info.py) into setuptools' build tree."""

    def build_extension(self, ext):
        build = given_build_dir()
        if build is None:
            build = scratch_dir() / "cmake"
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            run(["cmake", "-S", ROOT, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
                 "-DTARVO_BUILD_GUI=OFF", "-DTARVO_BUILD_TESTS=OFF", "-DTARVO_BUILD_BENCH=OFF",
                 "-DTARVO_BUILD_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}"])
        run(["cmake", "--build", build, "--target", "tarvo_python"])

        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        module = build / "python" / "tarvo" / f"_tarvo{suffix}"
        if not module.is_file():
            built = sorted(p.name for p in (build / "python" / "tarvo").glob("_tarvo.*"))
            raise RuntimeError(f"{build} holds no tarvo module for this interpreter ({sys.executable}, "
                               f"*{suffix}) but {', '.join(built) or 'none'}: configure it with "
                               f"-DPython_EXECUTABLE={sys.executable}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(module, target)
        shutil.copyfile(build / "python" / "tarvo" / "_build_info.py", target.parent / "_build_info.py")


class _Backend(_meta._BuildMetaBackend):
    """setuptools' backend, with the setup call made here instead of by a
    setup.py."""

    def run_setup(self, setup_script="setup.py"):
        scratch = scratch_dir()
        scratch.mkdir(parents=True, exist_ok=True)
        setup(
            version=project_version(),
            ext_modules=[Extension("tarvo._tarvo", sources=[])],
            cmdclass={"build_ext": CMakeBuildExt},
            options={"build": {"build_base": str(scratch)}, "egg_info": {"egg_base": str(scratch)}},
        )


_backend = _Backend()
get_requires_for_build_wheel = _backend.get_requires_for_build_wheel
prepare_metadata_for_build_wheel = _backend.prepare_metadata_for_build_wheel
build_wheel = _backend.build_wheel
