# The package's version is the project's: project(comflash VERSION x.y.z) in
# the CMakeLists.txt beside this folder, the only place it is written.
import pathlib
import re

from setuptools import setup


def project_version():
    cmake_lists = pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt"
    match = re.search(r"^project\(comflash VERSION (\d+\.\d+\.\d+)", cmake_lists.read_text(), re.MULTILINE)
    if match is None:
        raise RuntimeError("no project(comflash VERSION x.y.z) in %s" % cmake_lists)
    return match.group(1)


setup(version=project_version())
