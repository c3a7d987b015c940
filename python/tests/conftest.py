"""Each test gets a new emulated device image, made by zolt (ZOLT, the build's zolt)."""
import os
import subprocess

import pytest


@pytest.fixture
def image(tmp_path):
    zolt = os.environ.get("ZOLT")
    if not zolt:
        pytest.fail("ZOLT must name the zolt that makes the test images (tests/python/run.sh sets it)")
    path = tmp_path / "device.img"
    subprocess.run([zolt, "create", str(path), "--preset", "small"], check=True, capture_output=True)
    return path


@pytest.fixture
def zolt_ls(image):
    """What another process, zolt, finds on the image: [(number, size), ...]."""
    import json

    def listing():
        out = subprocess.run([os.environ["ZOLT"], "--image", str(image), "ls", "--json"], check=True,
                             capture_output=True, text=True).stdout
        return [(entry["number"], entry["size"]) for entry in json.loads(out)]
    return listing
