"""Scripting the Tarvo data-acquisition device (the documentation proper is
the extension module's, which this package's __doc__ becomes).

The package is this file, the extension module _tarvo built for one
interpreter, and _build_info (written by the build) that names it. An
interpreter that cannot load the module is told which one can, and how to
build the package for itself, rather than that a name is missing."""

import importlib.machinery as _machinery
import platform as _platform
import sys as _sys

from . import _build_info

__version__ = _build_info.version


def _other_interpreter():
    """Why this interpreter cannot load the extension module, or None when
    its file name is one this interpreter loads."""
    if _build_info.extension_suffix in _machinery.EXTENSION_SUFFIXES:
        return None
    return (f"the tarvo module is built for Python {_build_info.python_version} "
            f"({_build_info.python}, extension modules *{_build_info.extension_suffix}), "
            f"not for this {_platform.python_implementation()} {_platform.python_version()} "
            f"({_sys.executable}): run the script with {_build_info.python}, or build tarvo "
            f"for this interpreter: in the checkout, with it, python -m pip install "
            f"--no-build-isolation . (README, Scripting)")


if (_why := _other_interpreter()) is not None:
    raise ImportError(_why, name=__name__)

from . import _tarvo  # noqa: E402 (only once the interpreter is known to load it)

__doc__ = _tarvo.__doc__
__all__ = sorted(name for name in vars(_tarvo) if not name.startswith("_"))
globals().update((name, getattr(_tarvo, name)) for name in __all__)
del _why
