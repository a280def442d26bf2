"""Where the suite finds the module under test, vornc and the installed package."""
import pathlib
import sys

import pytest


def pytest_addoption(parser):
    parser.addoption("--module-dir", required=True, help="folder holding the built vorn module")
    parser.addoption("--vornc", help="the built vornc executable (the tests that run it skip without it)")
    parser.addoption("--install-prefix", help="a prefix the package was installed into")
    parser.addoption("--install-module-dir", help="the module's folder under the install prefix")
    parser.addoption("--install-module-dir-is-default", action="store_true",
                     help="the module's folder is the one the build chose for its interpreter (not overridden)")


def pytest_configure(config):
    sys.path.insert(0, config.getoption("--module-dir"))


@pytest.fixture(scope="session")
def vornc(request):
    path = request.config.getoption("--vornc")
    if path is None:
        pytest.skip("no vornc given (--vornc): a build without the tools")
    return pathlib.Path(path)


@pytest.fixture(scope="session")
def installed_module_dir(request):
    prefix = request.config.getoption("--install-prefix")
    folder = request.config.getoption("--install-module-dir")
    if prefix is None or folder is None:
        pytest.skip("no install prefix given (--install-prefix, --install-module-dir)")
    return pathlib.Path(prefix) / folder


@pytest.fixture(scope="session")
def default_install_module_dir(request):
    """The module's folder under the prefix when the build chose it for its interpreter."""
    if not request.config.getoption("--install-module-dir-is-default"):
        pytest.skip("the module's install folder was set with VORN_PYTHON_INSTALL_DIR")
    return request.config.getoption("--install-module-dir")
