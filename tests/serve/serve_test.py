#!/usr/bin/env python3
"""zolt serve as its users meet it: the page in headless Chromium, and the HTTP interface as a
script (or a hostile web page) would call it. Every case runs a zolt serve of its own on an
emulated device image in a scratch directory.

    ZOLT=build/linux/tools/zolt/zolt python3 tests/serve/serve_test.py [PageTest|SecurityTest|ScreenshotTest]

ZOLT_TEST_OUT: where the screenshot goes (default: the scratch directory); with
ZOLT_SCREENSHOT_TO_DOCS=1 it also replaces docs/zolt-serve.png.
"""
import hashlib
import http.client
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

try:
    from PIL import Image, ImageDraw
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as missing:  # a test that cannot run fails, with the reason
    print(f"serve_test: {missing}: install the serve group (bash scripts/setup.sh serve)", file=sys.stderr)
    sys.exit(1)

ZOLT = os.environ.get("ZOLT", "zolt")
HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(HERE, "..", "..", "docs")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def zolt(*args, check=True, **kwargs):
    return subprocess.run([ZOLT, *args], check=check, capture_output=True, **kwargs)


def picture(path, hue, size=(640, 480), kind="JPEG"):
    """A small landscape: a sky, a sun and hills in colours of its own, so tiles tell apart."""
    w, h = size
    image = Image.new("RGB", size)
    draw = ImageDraw.Draw(image)
    top = ((hue * 53) % 256, (hue * 97 + 80) % 256, 230)
    for y in range(h):
        t = y / h
        draw.line([(0, y), (w, y)], fill=tuple(int(c * (1 - t) + 250 * t) for c in top))
    r = h // 8
    cx, cy = (hue * 71) % (w - 2 * r) + r, h // 4
    draw.ellipse([cx - r, cy - r, cx + r, cy + r], fill=(255, 220 - hue * 7 % 80, 90))
    for layer in range(3):
        base = h * (0.55 + 0.13 * layer)
        points = [(0, h)] + [(x, base - ((x * (hue + layer + 3)) % 97) * (0.6 + layer * 0.2)) for x in range(0, w + 40, 40)] + [(w, h)]
        green = (40 + 30 * layer + hue * 5 % 40, 90 + 35 * layer, 50 + 10 * layer)
        draw.polygon(points, fill=green)
    image.save(path, kind, quality=85) if kind == "JPEG" else image.save(path, kind)
    return read(path)


class Served:
    """One zolt serve on an image; stopped (SIGTERM) at the end, which also frees the image."""

    def __init__(self, image, env=None, cwd=None):
        environment = dict(os.environ)
        environment.update(env or {})
        self.process = subprocess.Popen([ZOLT, "--image", image, "serve", "--no-open"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment, text=True, cwd=cwd)
        line = self.process.stdout.readline()
        found = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", line)
        if not found:
            self.process.kill()
            raise AssertionError(f"zolt serve printed no address: {line!r} {self.process.stderr.read()!r}")
        self.url, self.port, self.token = found.group(0), int(found.group(1)), found.group(2)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)
        self.process.stdout.close()
        self.process.stderr.close()

    def request(self, method, path, body=None, headers=None, token=True, window="script"):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        sent = {"Host": f"127.0.0.1:{self.port}", "X-Zolt-Window": window}
        if token:
            sent["Authorization"] = f"token {self.token}"
        sent.update(headers or {})
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for key, value in sent.items():
            connection.putheader(key, value)
        if body is not None and "Content-Length" not in sent:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders()
        if body:
            connection.send(body)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def state(self):
        status, data = self.request("GET", "/api/state")
        assert status == 200, (status, data)
        return json.loads(data)


def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,1000",
                 f"--user-data-dir={tempfile.mkdtemp(prefix='zolt-chromium-', dir=downloads)}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Case(unittest.TestCase):
    preset = "realistic"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zolt-serve-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.image = os.path.join(self.dir, "device.img")
        zolt("create", "--preset", self.preset, self.image)

    def serve(self, env=None, cwd=None):
        # The catalogue of names in the scratch directory, never the user's own.
        env = {"XDG_DATA_HOME": os.path.join(self.dir, "data"), **(env or {})}
        served = Served(os.path.relpath(self.image, cwd) if cwd else self.image, env, cwd)
        self.addCleanup(served.stop)
        return served

    def files_on_device(self):
        listing = json.loads(zolt("--image", self.image, "ls", "--json").stdout)
        return [zolt("--image", self.image, "get", str(f["number"]), "-o", "-").stdout for f in listing]


class PageCase(Case):
    def open(self, served):
        driver = browser(self.dir)
        self.addCleanup(driver.quit)
        driver.get(served.url)
        self.wait(driver, lambda d: d.execute_script("return document.querySelector('#pending').textContent !== ''"))
        return driver

    def wait(self, driver, condition, seconds=30, what="the page"):
        try:
            return WebDriverWait(driver, seconds, poll_frequency=0.05).until(condition)
        except TimeoutException:
            message = driver.find_element(By.ID, "message").text
            raise AssertionError(f"waited {seconds} s for {what}; the page says: {message!r}")

    def drop(self, driver, paths):
        """Files dropped on the page as a file manager drops them: a drop event whose DataTransfer
        holds the files (read in through a file input, the only way a test hands a browser files)."""
        driver.execute_script("""
            const input = document.createElement('input');
            input.type = 'file'; input.multiple = true; input.id = 'test-drop-source';
            input.style = 'position:fixed;top:0;left:0;width:2px;height:2px;opacity:0.01';
            document.body.append(input);""")
        driver.find_element(By.ID, "test-drop-source").send_keys("\n".join(paths))
        driver.execute_script("""
            const input = document.getElementById('test-drop-source');
            const files = new DataTransfer();
            for (const f of input.files) files.items.add(f);
            const zone = document.getElementById('drop');
            for (const type of ['dragenter', 'dragover', 'drop'])
              zone.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: files}));
            input.remove();""")

    def keep_as_is(self, driver):
        """The switch off: files go on byte for byte, which is what these tests compare."""
        switch = driver.find_element(By.ID, "fit")
        if switch.is_selected():
            switch.click()

    def tiles(self, driver):
        return driver.execute_script("""
            return [...document.querySelectorAll('#tiles .tile')].map((t) => ({
              name: t.querySelector('.name').textContent, number: Number(t.dataset.number),
              drawn: (() => { const i = t.querySelector('img'); return !!i && i.complete && i.naturalWidth > 0; })()}));""")

    def names(self, driver):
        return [t["name"] for t in self.tiles(driver)]

    def write(self, driver):
        box = driver.find_element(By.ID, "progress-box")
        self.assertFalse(box.is_displayed() and box.get_attribute("data-finished") != "yes",
                         "a progress bar before the write")
        driver.find_element(By.ID, "write").click()
        self.wait(driver, lambda d: d.find_element(By.ID, "progress-box").is_displayed(), what="the progress bar")
        self.wait(driver, lambda d: d.find_element(By.ID, "progress-box").get_attribute("data-finished") == "yes",
                  what="the write to end")

    def progress_full(self, driver):
        return driver.execute_script("const p = document.getElementById('progress'); return [p.value, p.max];")


class PageTest(PageCase):
    def pictures(self, count, prefix="photo"):
        paths, data = [], []
        for i in range(count):
            path = os.path.join(self.dir, f"{prefix} {i + 1}.jpg")
            data.append(picture(path, i + 1))
            paths.append(path)
        return paths, data

    def test_drop_reorder_remove_write(self):
        served = self.serve()
        driver = self.open(served)
        self.keep_as_is(driver)
        paths, data = self.pictures(3)
        self.drop(driver, paths)
        self.wait(driver, lambda d: len(self.tiles(d)) == 3 and all(t["drawn"] for t in self.tiles(d)),
                  what="three tiles with thumbnails")
        self.assertEqual(self.names(driver), ["photo 1.jpg", "photo 2.jpg", "photo 3.jpg"])
        self.assertIn("3 changes not written", driver.find_element(By.ID, "pending").text)

        tiles = driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")
        width = tiles[0].size["width"]
        ActionChains(driver).click_and_hold(tiles[2]).move_by_offset(-20, 0).move_to_element_with_offset(
            tiles[0], -width // 2 + 10, 0).release().perform()
        self.wait(driver, lambda d: self.names(d) == ["photo 3.jpg", "photo 1.jpg", "photo 2.jpg"],
                  what="the third tile at the front")

        middle = driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")[1]
        middle.find_element(By.CSS_SELECTOR, ".remove").click()
        self.wait(driver, lambda d: self.names(d) == ["photo 3.jpg", "photo 2.jpg"], what="photo 1 removed")
        # Nothing has reached the device yet: another reader would still see it empty.
        self.assertEqual(served.state()["space"]["written"], 0)

        self.assertFalse(driver.find_element(By.ID, "progress-box").is_displayed())
        self.write(driver)
        value, most = self.progress_full(driver)
        self.assertEqual(value, most)
        self.assertGreater(most, 1)
        self.assertIn("Written to the device: 2 files", driver.find_element(By.ID, "message").text)
        self.assertIn("Every change is written", driver.find_element(By.ID, "pending").text)
        served.stop()
        self.assertEqual(self.files_on_device(), [data[2], data[1]])

    def test_device_gone_during_the_write_comes_back(self):
        # The emulated device loses power at the second flash operation of the write (the table
        # unit is erased, the first unit of data is not yet written) and comes back three
        # seconds into the wait.
        served = self.serve({"ZOLT_EMULATED_UNPLUG": "2,3"})
        driver = self.open(served)
        self.keep_as_is(driver)
        paths, data = self.pictures(3)
        self.drop(driver, paths)
        self.wait(driver, lambda d: len(self.tiles(d)) == 3, what="three tiles")
        driver.find_element(By.ID, "write").click()
        self.wait(driver, lambda d: "went away during the write" in d.find_element(By.ID, "message").text,
                  what="the message for a device gone")
        self.assertIn("Plug it in again", driver.find_element(By.ID, "message").text)
        self.wait(driver, lambda d: d.find_element(By.ID, "progress-box").get_attribute("data-finished") == "yes",
                  what="the write to finish")
        self.assertIn("Written to the device: 3 files", driver.find_element(By.ID, "message").text)
        served.stop()
        self.assertEqual(self.files_on_device(), data)
        self.assertEqual(zolt("--image", self.image, "check", check=False).returncode, 0)

    def test_backup_download_then_restore(self):
        served = self.serve()
        driver = self.open(served)
        self.keep_as_is(driver)
        paths, data = self.pictures(3)
        self.drop(driver, paths)
        self.wait(driver, lambda d: len(self.tiles(d)) == 3, what="three tiles")
        self.write(driver)
        driver.find_element(By.ID, "backup").click()
        deadline = time.time() + 30
        while time.time() < deadline:
            tars = [f for f in os.listdir(self.dir) if f.endswith(".tar")]
            if tars:
                break
            time.sleep(0.1)
        self.assertTrue(tars, "no backup was downloaded")
        backup = os.path.join(self.dir, tars[0])

        # Every file out (one selected, the others added with Ctrl-click), written: the device is empty.
        tiles = driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")
        tiles[0].click()
        for t in tiles[1:]:
            ActionChains(driver).key_down("\ue009").click(t).key_up("\ue009").perform()
        self.wait(driver, lambda d: d.find_element(By.ID, "remove").text == "Remove 3 selected", what="three selected")
        driver.find_element(By.ID, "remove").click()
        self.wait(driver, lambda d: len(self.tiles(d)) == 0, what="no tiles")
        self.write(driver)

        driver.find_element(By.ID, "restore-input").send_keys(backup)
        self.wait(driver, lambda d: len(self.tiles(d)) == 3 and all(t["drawn"] for t in self.tiles(d)),
                  what="the backup's three tiles")
        self.write(driver)
        served.stop()
        self.assertEqual(self.files_on_device(), data)
        # The archive holds what zolt backup writes: zolt restore takes it as it is.
        with tarfile.open(backup) as archive:
            for member in archive.getmembers():
                self.assertTrue(member.isfile() and not member.name.startswith(("/", "..")), member.name)
            archive.extractall(self.dir)
        top = os.path.join(self.dir, os.path.basename(backup)[:-4])
        self.assertEqual(zolt("--image", self.image, "restore", "--dry-run", top, check=False).returncode, 0)

    def test_pictures_are_fitted_to_the_panel_by_default(self):
        served = self.serve()
        driver = self.open(served)
        self.assertTrue(driver.find_element(By.ID, "fit").is_selected())
        # A phone's portrait photo: stored landscape, turned by its EXIF orientation (6: a
        # quarter turn clockwise), much larger than the 800 x 480 panel; and a small GIF.
        photo = os.path.join(self.dir, "portrait.jpg")
        image = Image.open(io.BytesIO(picture(photo, 5, (2400, 1600))))
        exif = Image.Exif()
        exif[0x0112] = 6
        image.save(photo, "JPEG", quality=95, exif=exif)
        gif = os.path.join(self.dir, "small.gif")
        picture(gif, 9, (200, 150), "GIF")
        self.drop(driver, [photo, gif])
        self.wait(driver, lambda d: len(self.tiles(d)) == 2 and all(t["drawn"] for t in self.tiles(d)),
                  what="both tiles drawn")
        self.assertIn("portrait.jpg: 1600x2400", driver.find_element(By.ID, "message").text)
        self.write(driver)
        served.stop()
        listing = json.loads(zolt("--image", self.image, "ls", "--json", "--kinds").stdout)
        self.assertEqual((listing[0]["kind"], listing[0]["width"], listing[0]["height"]), ("JPEG", 320, 480))
        self.assertLess(listing[0]["size"], os.path.getsize(photo) // 4)
        self.assertLessEqual(listing[1]["width"], 800)

    def test_undo_takes_back_the_last_change_only(self):
        served = self.serve()
        driver = self.open(served)
        paths, _ = self.pictures(2)
        self.drop(driver, paths)
        self.wait(driver, lambda d: len(self.tiles(d)) == 2, what="two tiles")
        driver.find_elements(By.CSS_SELECTOR, "#tiles .tile .remove")[0].click()
        self.wait(driver, lambda d: self.names(d) == ["photo 2.jpg"], what="photo 1 removed")
        driver.find_element(By.ID, "undo").click()
        self.wait(driver, lambda d: self.names(d) == ["photo 1.jpg", "photo 2.jpg"], what="photo 1 back")
        driver.find_element(By.ID, "discard").click()
        self.wait(driver, lambda d: self.names(d) == [], what="every change discarded")
        self.assertEqual(served.state()["pending"], 0)

    def test_second_window_is_read_only_until_the_first_closes(self):
        served = self.serve()
        driver = self.open(served)
        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(served.url)
        self.wait(driver, lambda d: d.find_element(By.ID, "banner").is_displayed(), what="the read-only banner")
        self.assertIn("Another window is editing", driver.find_element(By.ID, "banner").text)
        self.assertFalse(driver.find_element(By.ID, "clock").is_enabled())
        second = driver.current_window_handle
        driver.switch_to.window(first)
        driver.close()
        driver.switch_to.window(second)
        self.wait(driver, lambda d: not d.find_element(By.ID, "banner").is_displayed(), seconds=20,
                  what="the edit to pass to the second window")
        self.assertTrue(driver.find_element(By.ID, "clock").is_enabled())


class DamagedTableTest(PageCase):
    preset = "small"

    @staticmethod
    def damage_reported(driver):
        return driver.execute_script("return fetch('/api/state').then((r) => r.json()).then((s) => s.damaged !== null)")

    def test_damaged_table_is_shown_read_only_with_run_check(self):
        for i, size in enumerate((1500, 600)):
            path = os.path.join(self.dir, f"f{i}")
            with open(path, "wb") as f:
                f.write(bytes([i + 1]) * size)
            zolt("--image", self.image, "add", path)
        # The small preset's table area is at cluster 0 behind the image's 64-byte header: the
        # first file's second cluster (65) made to link back to its first (64).
        with open(self.image, "r+b") as f:
            f.seek(64 + 2 * 65)
            f.write(bytes([0, 64]))
        damaged = read(self.image)
        served = self.serve()
        status, data = served.request("POST", "/api/remove", b'{"numbers":[1]}')
        self.assertEqual(status, 409, data)
        self.assertIn("run zolt check", json.loads(data)["error"])
        served.request("POST", "/api/release", b"script")
        driver = self.open(served)
        self.wait(driver, lambda d: d.find_element(By.ID, "banner").is_displayed(), what="the damage banner")
        banner = driver.find_element(By.ID, "banner").text
        self.assertIn("damaged", banner)
        self.assertIn("zolt check", banner)
        self.assertTrue(self.damage_reported(driver))
        self.assertFalse(driver.find_element(By.ID, "clock").is_enabled())
        served.stop()
        self.assertEqual(read(self.image), damaged)


class SecurityTest(Case):
    preset = "small"

    def test_refused_requests(self):
        served = self.serve()
        port = served.port
        png = picture(os.path.join(self.dir, "p.png"), 3, (32, 24), "PNG")
        self.assertEqual(served.request("POST", "/api/files?name=p.png", png)[0], 200)
        before = served.state()
        cases = [
            ("no token", "GET", "/api/state", None, {}, False, 401),
            ("no token for the page", "GET", "/", None, {}, False, 401),
            ("a wrong token", "GET", "/api/state?token=" + "0" * 48, None, {}, False, 403),
            ("a wrong token in the cookie", "GET", "/api/state", None, {"Cookie": f"zolt-token-{port}={'1' * 48}"}, False, 403),
            ("a foreign Host", "GET", "/api/state", None, {"Host": f"evil.example:{port}"}, True, 403),
            ("a Host that only starts like loopback", "GET", "/api/state", None, {"Host": f"127.0.0.1.evil.example:{port}"}, True, 403),
            ("the loopback Host on another port", "GET", "/api/state", None, {"Host": "127.0.0.1:80"}, True, 403),
            ("a foreign Origin", "POST", "/api/remove", b'{"numbers":[0]}', {"Origin": "http://evil.example"}, True, 403),
            ("a null Origin", "POST", "/api/remove", b'{"numbers":[0]}', {"Origin": "null"}, True, 403),
            ("a cross-site fetch", "POST", "/api/remove", b'{"numbers":[0]}', {"Sec-Fetch-Site": "cross-site"}, True, 403),
            ("a path up from the page", "GET", "/../../../../etc/passwd", None, {}, True, 400),
            ("an encoded path up", "GET", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", None, {}, True, 400),
            ("a path through an asset", "GET", "/app.js/../../../etc/passwd", None, {}, True, 400),
            ("a path where a thumbnail's id goes", "GET", "/api/thumbnail/..%2f..%2f..%2fetc%2fpasswd", None, {}, True, 400),
            ("a file of this machine by name", "GET", "/etc/passwd", None, {}, True, 404),
            ("another window's edit", "POST", "/api/remove", b'{"numbers":[0]}', {"X-Zolt-Window": "other"}, True, 409),
        ]
        # The edit window is the script's, from the add above.
        for what, method, path, body, headers, token, status in cases:
            with self.subTest(what):
                got, data = served.request(method, path, body, headers, token)
                self.assertEqual(got, status, data)
                self.assertNotIn(b"root:", data)
        self.assertEqual(served.state()["files"], before["files"])
        # The control: the same requests with what they lacked are served.
        self.assertEqual(served.request("GET", "/api/state", headers={"Host": f"localhost:{port}"})[0], 200)
        self.assertEqual(served.request("GET", "/api/state", headers={"Origin": f"http://127.0.0.1:{port}"})[0], 200)
        self.assertEqual(served.request("GET", "/api/state?token=" + served.token, token=False)[0], 200)

    def test_upload_beyond_the_free_space_is_refused_unread(self):
        served = self.serve()
        state = served.state()
        free, most_fit = state["most_upload"], state["fit"]["most_input"]
        # Only the headers go out: the refusal comes from the announced length alone, for a file
        # kept as it is beyond the room left, and for a picture to fit beyond what is read to fit.
        for what, query, length in (("as it is", "fit=0", free + 1), ("to fit", "fit=1", most_fit + 1)):
            with self.subTest(what):
                status, data = served.request("POST", f"/api/files?name=big.bin&{query}", b"",
                                              {"Content-Length": str(length)})
                self.assertEqual(status, 413, data)
        # Read to be fitted, it is no picture and goes on as it is: then it does not fit.
        status, data = served.request("POST", "/api/files?name=data.bin", b"z" * (free + 1))
        self.assertEqual(status, 413, data)
        self.assertIn("does not fit", json.loads(data)["error"])
        self.assertEqual(served.request("POST", "/api/files?name=fits.bin&fit=0", b"x" * free)[0], 200)
        status, data = served.request("POST", "/api/files?name=one-more.bin&fit=0", b"y")
        self.assertEqual(status, 413)
        self.assertIn("no room left", json.loads(data)["error"])
        self.assertEqual([f["name"] for f in served.state()["files"]], ["fits.bin"])
        status, _ = served.request("POST", "/api/files?name=nolength.bin", None, {"Transfer-Encoding": "chunked"})
        self.assertIn(status, (400, 411))

    def test_names_and_archives_reach_no_path(self):
        served = self.serve()
        escape = os.path.join(self.dir, "escaped")
        status, data = served.request("POST", "/api/files?name=" + "../" * 12 + escape.lstrip("/"), b"data")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(data)["added"]["name"], "escaped")
        self.assertFalse(os.path.exists(escape))

        def archive(entries):
            out = io.BytesIO()
            with tarfile.open(fileobj=out, mode="w") as tar:
                for name, kind, payload in entries:
                    info = tarfile.TarInfo(name)
                    info.type = kind
                    if kind == tarfile.SYMTYPE:
                        info.linkname = "/etc/passwd"
                    info.size = len(payload)
                    tar.addfile(info, io.BytesIO(payload))
            return out.getvalue()

        manifest = json.dumps({"format": "zolt backup", "version": 1, "files": []}).encode()
        bad = [
            ("an entry up from the backup", [("../evil.jpg", tarfile.REGTYPE, b"x"), ("manifest.json", tarfile.REGTYPE, manifest)]),
            ("an absolute entry", [("/tmp/evil.jpg", tarfile.REGTYPE, b"x"), ("manifest.json", tarfile.REGTYPE, manifest)]),
            ("a symbolic link", [("b/0000.jpg", tarfile.SYMTYPE, b""), ("b/manifest.json", tarfile.REGTYPE, manifest)]),
            ("no manifest", [("b/0000.jpg", tarfile.REGTYPE, b"x")]),
            ("a manifest naming a file up", [("manifest.json", tarfile.REGTYPE, json.dumps(
                {"format": "zolt backup", "version": 1,
                 "files": [{"number": 0, "name": "../0000.jpg", "size": 1, "sha256": "0" * 64}]}).encode())]),
            # zolt backup saved it from a broken chain: only zolt restore --force takes it back.
            ("a file saved from a damaged chain", [("b/0000.bin", tarfile.REGTYPE, b"x"), ("b/manifest.json", tarfile.REGTYPE, json.dumps(
                {"format": "zolt backup", "version": 1,
                 "files": [{"number": 0, "name": "0000.bin", "size": 1, "sha256": hashlib.sha256(b"x").hexdigest(),
                            "damaged": ["file 0: its chain ends early"]}]}).encode())]),
            # Refused on the text, before a parser recurses through it, though its files are fine.
            ("a manifest nested too deep", [("manifest.json", tarfile.REGTYPE, json.dumps(
                {"format": "zolt backup", "version": 1, "files": [], "x": [[[[[[[[[]]]]]]]]]}).encode())]),
        ]
        before = served.state()["files"]
        for what, entries in bad:
            with self.subTest(what):
                status, data = served.request("POST", "/api/restore", archive(entries))
                self.assertEqual(status, 400, data)
        self.assertEqual(served.state()["files"], before)
        self.assertEqual(served.request("POST", "/api/restore", b"not an archive at all")[0], 400)


class ApiTest(Case):
    preset = "small"

    def test_edits_are_checked_before_the_image_changes(self):
        served = self.serve()
        for name in ("a", "b", "c"):
            self.assertEqual(served.request("POST", f"/api/files?name={name}", name.encode() * 100)[0], 200)
        before = served.state()
        cases = [
            ("an order with a number twice", "/api/order", {"order": [0, 0, 1]}, 400),
            ("an order without every file", "/api/order", {"order": [1, 0]}, 400),
            ("an order past the last file", "/api/order", {"order": [0, 1, 3]}, 400),
            ("an order of words", "/api/order", {"order": ["0", "1", "2"]}, 400),
            ("removing a file that is not there", "/api/remove", {"numbers": [3]}, 400),
            ("removing one file twice", "/api/remove", {"numbers": [1, 1]}, 400),
            ("removing nothing", "/api/remove", {"numbers": []}, 400),
            ("a body that is not JSON", "/api/remove", "{numbers", 400),
            ("a clock time that is no day", "/api/clock", {"time": "2009-02-29 10:00:00"}, 400),
            ("a clock time past midnight", "/api/clock", {"time": "2009-03-21 24:00:00"}, 400),
        ]
        for what, path, body, status in cases:
            with self.subTest(what):
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                got, answer = served.request("POST", path, data)
                self.assertEqual(got, status, answer)
                self.assertTrue(json.loads(answer)["error"])
        self.assertEqual(served.state()["files"], before["files"])
        self.assertEqual(served.state()["pending"], 3)

        # Undo steps back one edit at a time, down to the device as written.
        self.assertEqual(served.request("POST", "/api/order", b'{"order":[2,1,0]}')[0], 200)
        self.assertEqual([f["name"] for f in served.state()["files"]], ["c", "b", "a"])
        for names in (["a", "b", "c"], ["a", "b"], ["a"], []):
            self.assertEqual(served.request("POST", "/api/undo", b"")[0], 200)
            self.assertEqual([f["name"] for f in served.state()["files"]], names)
        self.assertEqual(served.request("POST", "/api/undo", b"")[0], 409)

    def test_backup_as_a_zip_restores_too(self):
        served = self.serve()
        files = [b"first" * 50, b"second" * 70]
        for i, data in enumerate(files):
            self.assertEqual(served.request("POST", f"/api/files?name=f{i}", data)[0], 200)
        status, tar = served.request("GET", "/api/backup")
        self.assertEqual(status, 200)
        # The same backup as a zip, as a user might pack the directory.
        out = io.BytesIO()
        with tarfile.open(fileobj=io.BytesIO(tar)) as archive, zipfile.ZipFile(out, "w") as packed:
            for member in archive.getmembers():
                packed.writestr(member.name, archive.extractfile(member).read())
        self.assertEqual(served.request("POST", "/api/remove", b'{"numbers":[0,1]}')[0], 200)
        status, data = served.request("POST", "/api/restore", out.getvalue())
        self.assertEqual(status, 200, data)
        self.write(served)
        served.stop()
        self.assertEqual(self.files_on_device(), files)

    def write(self, served):
        self.assertEqual(served.request("POST", "/api/write", b"")[0], 202)
        deadline = time.time() + 30
        while json.loads(served.request("GET", "/api/write")[1])["state"] == "writing" and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(json.loads(served.request("GET", "/api/write")[1])["state"], "done")

    def test_names_are_kept_once_written(self):
        served = self.serve()
        self.assertEqual(served.request("POST", "/api/files?name=Beach%207.jpg", b"seven" * 40)[0], 200)
        self.assertEqual(served.request("POST", "/api/files?name=not-written.bin", b"eight" * 40)[0], 200)
        self.assertEqual(served.request("POST", "/api/undo", b"")[0], 200)
        self.write(served)
        status, tar = served.request("GET", "/api/backup")
        served.stop()
        again = self.serve()
        self.assertEqual([f["name"] for f in again.state()["files"]], ["Beach 7.jpg"])
        # A backup carries the name, and its restore brings it back.
        with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
            manifest = json.load(archive.extractfile([m for m in archive.getmembers() if m.name.endswith("manifest.json")][0]))
        self.assertEqual(manifest["files"][0]["added_as"], "Beach 7.jpg")
        self.assertEqual(again.request("POST", "/api/restore", tar)[0], 200)
        self.assertEqual([f["name"] for f in again.state()["files"]], ["Beach 7.jpg"])

    def test_clock_reaches_the_device_at_once(self):
        served = self.serve()
        status, answer = served.request("POST", "/api/clock", b'{"time":"2009-03-21 14:05:00"}')
        self.assertEqual(status, 200, answer)
        self.assertEqual(json.loads(answer)["weekday"], 6)
        served.stop()
        # The image keeps the clock bytes behind its header's first 56: century, year, month,
        # day, hour, minute, second, weekday.
        self.assertEqual(read(self.image)[56:64], bytes([20, 9, 3, 21, 14, 5, 0, 6]))


class ScreenshotTest(PageCase):
    def test_a_dozen_pictures_on_the_realistic_preset(self):
        # Run where the image is, so that the page names it as a user would see it.
        served = self.serve(cwd=self.dir)
        driver = self.open(served)
        paths = []
        for i in range(12):
            path = os.path.join(self.dir, f"Holiday {i + 1:02}.jpg")
            picture(path, i * 3 + 2, (800, 480))
            paths.append(path)
        self.drop(driver, paths[:9])
        self.wait(driver, lambda d: len(self.tiles(d)) == 9, what="nine tiles")
        self.write(driver)
        self.drop(driver, paths[9:])
        self.wait(driver, lambda d: len(self.tiles(d)) == 12 and all(t["drawn"] for t in self.tiles(d)),
                  what="a dozen drawn tiles")
        driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")[4].click()
        out = os.environ.get("ZOLT_TEST_OUT", self.dir)
        shot = os.path.join(out, "zolt-serve.png")
        driver.save_screenshot(shot)
        viewport = driver.execute_script("return [window.innerWidth, window.innerHeight]")
        with Image.open(shot) as image:
            self.assertEqual(list(image.size), viewport)
        if os.environ.get("ZOLT_SCREENSHOT_TO_DOCS") == "1":
            shutil.copyfile(shot, os.path.join(DOCS, "zolt-serve.png"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
