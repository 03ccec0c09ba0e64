"""The package around the extension module: its version, the names it gives
and what an interpreter the module was not built for is told."""

import os
import shutil
import subprocess
import sys

import pytest

import tarvo


def test_the_version_is_the_projects():
    assert tarvo.__version__ == os.environ["TARVO_VERSION"]


@pytest.mark.parametrize("name", tarvo.__all__)
def test_every_public_name_is_the_packages(name):
    # Classes, exceptions and functions of the extension module, and the
    # recording reader beside it, are used and shown as tarvo.NAME (help(),
    # reprs, tracebacks, pickling).
    value = getattr(tarvo, name)
    assert value.__module__ == "tarvo"
    assert getattr(tarvo._tarvo if hasattr(tarvo._tarvo, name) else tarvo._recording, name) is value


def test_the_public_names_are_the_modules_and_the_readers():
    native = {name for name in vars(tarvo._tarvo) if not name.startswith("_")}
    assert set(tarvo.__all__) == native | set(tarvo._recording.__all__)
    assert not native & set(tarvo._recording.__all__)


def test_signatures_name_the_packages_types():
    assert "tarvo.Settings" in tarvo.Device.apply.__doc__
    assert "_tarvo" not in tarvo.Device.apply.__doc__
    assert tarvo.__doc__ == tarvo._tarvo.__doc__ and "tarvo.Device(" in tarvo.__doc__


def copy_of_the_package(tmp_path, **build_info):
    """The installed package copied under tmp_path, with _build_info's
    values replaced; returns the directory to put on the module path."""
    target = tmp_path / "site"
    shutil.copytree(os.path.dirname(tarvo.__file__), target / "tarvo",
                    ignore=shutil.ignore_patterns("__pycache__"))
    info = target / "tarvo" / "_build_info.py"
    text = info.read_text(encoding="utf-8")
    for key, value in build_info.items():
        old = f'{key} = "{getattr(tarvo._build_info, key)}"'
        assert old in text, old
        text = text.replace(old, f'{key} = "{value}"')
    info.write_text(text, encoding="utf-8")
    return target


def import_from(path):
    return subprocess.run([sys.executable, "-c", "import tarvo; print(tarvo.Device.__name__)"],
                          env=dict(os.environ, PYTHONPATH=str(path)), cwd=path,
                          capture_output=True, text=True, timeout=60)


def test_another_interpreter_is_told_which_one_the_module_needs(tmp_path):
    # As a module built for a Python 3.99 finds this interpreter: the file
    # names its extension modules end in are not ones this one loads.
    site = copy_of_the_package(tmp_path, python="/opt/python-3.99/bin/python3.99", python_version="3.99",
                               extension_suffix=".cpython-399-x86_64-linux-gnu.so")
    run = import_from(site)
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: the tarvo module is built for Python 3.99 "
                           "(/opt/python-3.99/bin/python3.99"), run.stderr
    for said in (sys.executable, "run the script with /opt/python-3.99/bin/python3.99",
                 "pip install --no-build-isolation ."):
        assert said in last, run.stderr
    assert "No module named" not in run.stderr


def test_the_interpreter_it_was_built_for_imports_it(tmp_path):
    # The same copy, untouched: the check lets the module's own interpreter by.
    run = import_from(copy_of_the_package(tmp_path))
    assert (run.returncode, run.stdout.strip()) == (0, "Device"), run.stderr
