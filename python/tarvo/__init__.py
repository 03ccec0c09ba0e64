"""Scripting the Tarvo data-acquisition device (the documentation proper is
the extension module's, which this package's __doc__ becomes).

The package is this file, the extension module _tarvo built for one
interpreter, and _build_info (written by the build) that names it. An
interpreter that cannot load the module is told which one can, and how to
build the package for itself, rather than that a name is missing. Until that
check this file is plain enough for any interpreter to run, old ones too."""

import platform as _platform
import sys as _sys

from . import _build_info

__version__ = _build_info.version

try:
    from importlib.machinery import EXTENSION_SUFFIXES as _suffixes
except ImportError:  # an interpreter from before it: not one the module is for
    _suffixes = []

if _build_info.extension_suffix not in _suffixes:
    raise ImportError(
        "the tarvo module is built for Python %s (%s, extension modules *%s), not for this %s %s (%s): "
        "run the script with %s, or build tarvo for this interpreter: in the checkout, with it, "
        "python -m pip install --no-build-isolation . (README, Scripting)"
        % (_build_info.python_version, _build_info.python, _build_info.extension_suffix,
           _platform.python_implementation(), _platform.python_version(), _sys.executable,
           _build_info.python))

from . import _tarvo  # noqa: E402 (only once the interpreter is known to load it)

__doc__ = _tarvo.__doc__
_native = [name for name in vars(_tarvo) if not name.startswith("_")]
globals().update((name, getattr(_tarvo, name)) for name in _native)

# Recordings, read with h5py: plain Python beside the module.
from . import _recording  # noqa: E402

for _name in _recording.__all__:
    getattr(_recording, _name).__module__ = __name__
    globals()[_name] = getattr(_recording, _name)
__all__ = sorted(_native + _recording.__all__)
