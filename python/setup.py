# The wheel carries native libraries for two platforms, so it is tagged for both (a compressed
# tag set, which pip reads as "either"): win32 for zoltapi.dll, linux_x86_64 for libzoltapi.so
# and the emulated host. The Python code itself runs on any Python 3.
from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel


class NativeDistribution(Distribution):
    # The libraries are the package's platform-specific part: it installs as one, in platlib.
    def has_ext_modules(self):
        return True


class NativeWheel(bdist_wheel):
    def get_tag(self):
        return "py3", "none", "linux_x86_64.win32"


setup(distclass=NativeDistribution, cmdclass={"bdist_wheel": NativeWheel})
