"""The package's build backend: setuptools' own, or a clear message when
setuptools or wheel is missing (pip's --no-build-isolation installs neither)."""
import sys

_HOW = ("comflash's Python package is built with setuptools and wheel, which this Python (%s) lacks. "
        "On Debian: apt-get install python3-setuptools python3-wheel, then make the virtual environment "
        "with the system's interpreter so that it sees them: /usr/bin/python3 -m venv --system-site-packages venv")

try:
    import wheel  # noqa: F401  (setuptools needs it for build_wheel)
    from setuptools import build_meta as _setuptools
except ImportError as _missing:
    _setuptools = None
    _reason = "%s" % _missing


def _backend():
    if _setuptools is None:
        sys.stderr.write("error: %s (%s).\n" % (_HOW % sys.executable, _reason))
        raise SystemExit(1)
    return _setuptools


def get_requires_for_build_wheel(config_settings=None):
    return _backend().get_requires_for_build_wheel(config_settings)


def get_requires_for_build_sdist(config_settings=None):
    return _backend().get_requires_for_build_sdist(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _backend().prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _backend().build_wheel(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory, config_settings=None):
    return _backend().build_sdist(sdist_directory, config_settings)
