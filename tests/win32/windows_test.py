#!/usr/bin/env python3
"""The Windows module, checked statically for both architectures and run under Wine.

The i686 module is the product; this machine cannot execute 32-bit code, so it is checked as a
file. The x86_64 build of the same sources is loaded by our Win32 host (hosts/win32/host.cpp)
under wine64, the way the player loads it, and driven through a playlist while curl fetches the
signature from Linux over 127.0.0.1.

scripts/test-windows.sh builds everything and sets the environment:
  TOLVANE_WIN32_DIR, TOLVANE_WIN64_DIR   the two cross-build folders
  WINE                                   the wine64 loader; WINEPREFIX a throwaway prefix whose
                                         display driver is the null one
"""
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import servers  # noqa: E402  (the Linux tests' servers: Apache for the publishing test)

WIN32_DIR = os.environ.get("TOLVANE_WIN32_DIR", "build-win32")
WIN64_DIR = os.environ.get("TOLVANE_WIN64_DIR", "build-win64")
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Hang guards, not speed requirements: every wait ends by itself.
LINE_WAIT = 30
IMAGE_WAIT = 20
HOST_LIMIT = 180

# Windows' own DLLs; the last four are curl's and Schannel's (certificates, TLS, hashes, the
# registry).
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "ws2_32.dll", "msvcrt.dll",
               "crypt32.dll", "secur32.dll", "bcrypt.dll", "advapi32.dll"}
ENTRY = "winampGetGeneralPurposePlugin"


def objdump(arch, *args):
    tool = {"i686": "i686-w64-mingw32-objdump", "x86_64": "x86_64-w64-mingw32-objdump"}[arch]
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def exported_names(dump):
    """The names in objdump's export table listing."""
    names, inside = [], False
    for line in dump.splitlines():
        if line.strip() == "[Ordinal/Name Pointer] Table":
            inside = True
            continue
        if inside:
            match = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
            if not match:
                break
            names.append(match.group(1))
    return names


class ModuleTest(unittest.TestCase):
    """gen_tolvane.dll as a file: the right machine, the system's DLLs only, one export."""

    def check(self, arch, directory, file_format, magic):
        path = os.path.join(directory, "gen_tolvane.dll")
        self.assertIn(f"file format {file_format}", objdump(arch, "-f", path))
        dump = objdump(arch, "-p", path)
        self.assertRegex(dump, rf"Magic\s+{magic}")
        imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertTrue(imports, "no imports found")
        self.assertLessEqual(imports, SYSTEM_DLLS, f"imports beyond the system's own: {imports - SYSTEM_DLLS}")
        self.assertEqual(exported_names(dump), [ENTRY])

    def test_i686_module_is_a_pe32_with_one_export(self):
        self.check("i686", WIN32_DIR, "pei-i386", "010b")

    def test_x86_64_module_is_a_pe32_plus_with_one_export(self):
        self.check("x86_64", WIN64_DIR, "pei-x86-64", "020b")


class PackageTest(unittest.TestCase):
    """The release zip unpacks into the player's Plugins folder."""

    def test_zip_holds_the_module_and_its_resource_folder(self):
        for directory, arch in ((WIN32_DIR, "i686"), (WIN64_DIR, "x86_64")):
            with zipfile.ZipFile(os.path.join(directory, f"gen_tolvane-{arch}.zip")) as package:
                files = {name for name in package.namelist() if not name.endswith("/")}
                self.assertEqual(files, {
                    "gen_tolvane.dll",
                    "gen_tolvane/tolvane.ini",
                    "gen_tolvane/banner.png",
                    "gen_tolvane/DejaVuSans.ttf",
                    "gen_tolvane/DejaVuSans-LICENSE.txt",
                    "gen_tolvane/DroidSansFallbackFull.ttf",
                    "gen_tolvane/DroidSansFallback-LICENSE.txt",
                    "gen_tolvane/NanumGothic.ttf",
                    "gen_tolvane/NanumGothic-LICENSE.txt",
                    "gen_tolvane/Symbola.ttf",
                    "gen_tolvane/Symbola-LICENSE.txt",
                })
                with open(os.path.join(directory, "gen_tolvane.dll"), "rb") as module:
                    self.assertEqual(package.read("gen_tolvane.dll"), module.read())
                settings = package.read("gen_tolvane/tolvane.ini").decode("ascii")
                for line in ("font=DejaVuSans.ttf", "fallback=DroidSansFallbackFull.ttf;NanumGothic.ttf;Symbola.ttf",
                             "template=banner.png", "sig=sig.jpg"):
                    self.assertIn(line, settings.splitlines())

    def test_release_zip_is_the_i686_zip_under_the_version_name(self):
        with open(os.path.join(ROOT, "VERSION")) as f:
            version = f.readline().strip()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        with open(os.path.join(ROOT, "CHANGELOG.md")) as f:
            self.assertIn(f"## {version}\n", f.read())
        with open(os.path.join(WIN32_DIR, "dist", f"tolvane-{version}-win32.zip"), "rb") as release, \
                open(os.path.join(WIN32_DIR, "gen_tolvane-i686.zip"), "rb") as package:
            self.assertEqual(release.read(), package.read())


def wine(*args, cwd=None, timeout=HOST_LIMIT, **kwargs):
    return subprocess.run([WINE, *args], cwd=cwd, timeout=timeout, capture_output=True, **kwargs)


class PlatformTest(unittest.TestCase):
    """The Windows platform layer's own tests, with the system's real calls."""

    def test_platform_layer_holds_to_the_seam(self):
        result = wine(os.path.join(WIN64_DIR, "platform_test.exe"), "--gtest_brief=1", text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class TextLayoutTest(unittest.TestCase):
    """The table of titles laid out by the Windows build, with the shipped fonts and the
    system's; right-to-left glyph order held to hb-shape on Linux with the same font."""

    def test_titles_and_system_fonts_under_wine(self):
        fonts = os.path.join(WIN64_DIR, "package", "gen_tolvane")
        with tempfile.TemporaryDirectory(prefix="tolvane-layout-") as scratch:
            order = os.path.join(scratch, "order.txt")
            environment = dict(os.environ, TOLVANE_TEST_FONTS=windows_path(fonts),
                               TOLVANE_LAYOUT_OUT=windows_path(order))
            result = wine(os.path.join(WIN64_DIR, "text_test.exe"), "--gtest_brief=1", text=True, env=environment)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(order) as lines:
                rows = [line.split() for line in lines if line.strip()]
        self.assertGreaterEqual(len(rows), 3)
        for title, *glyphs in rows:
            text = bytes.fromhex(title).decode("utf-8")
            shaped = subprocess.run(["hb-shape", "--no-glyph-names", "--no-positions", "--no-clusters",
                                     os.path.join(fonts, "DejaVuSans.ttf"), text],
                                    check=True, capture_output=True, text=True, timeout=LINE_WAIT).stdout
            self.assertEqual(glyphs, re.findall(r"\d+", shaped), text)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Player:
    """A player folder with our host and the unpacked x86_64 zip in its Plugins folder, the
    host running under Wine and taking commands on its standard input."""

    def __init__(self, port, interval_ms=100, extra_settings=""):
        self.root = tempfile.mkdtemp(prefix="tolvane-wine-")
        self.port = port
        plugins = os.path.join(self.root, "Plugins")
        with zipfile.ZipFile(os.path.join(WIN64_DIR, "gen_tolvane-x86_64.zip")) as package:
            package.extractall(plugins)
        self.resources = os.path.join(plugins, "gen_tolvane")
        settings_path = os.path.join(self.resources, "tolvane.ini")
        with open(settings_path) as f:
            settings = f.read()
        settings = re.sub(r"(?m)^port=.*$", f"port={port}", settings)
        settings = re.sub(r"(?m)^update_interval=.*$", f"update_interval={interval_ms}", settings)
        settings += extra_settings
        with open(settings_path, "w") as f:
            f.write(settings)
        for program in ("tolvane-host.exe", "tolvane-render.exe"):
            shutil.copy(os.path.join(WIN64_DIR, program), self.root)
        self.lines = queue.Queue()
        self.boxes = queue.Queue()
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [WINE, "tolvane-host.exe", "--timeout", str(HOST_LIMIT), "Plugins\\gen_tolvane.dll"],
            cwd=self.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self.expect("started")

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("latin-1").rstrip("\r\n")
            (self.boxes if line.startswith("box") else self.lines).put(line)
        self.lines.put(None)

    def send(self, command):
        self.process.stdin.write(command.encode("latin-1") + b"\n")
        self.process.stdin.flush()

    def expect(self, prefix):
        """The host's next report; it must start with prefix."""
        try:
            line = self.lines.get(timeout=LINE_WAIT)
        except queue.Empty:
            raise AssertionError(f"the host reported nothing while {prefix!r} was awaited")
        if line is None or not line.startswith(prefix):
            raise AssertionError(f"the host reported {line!r}, not {prefix!r}")
        return line

    def command(self, command):
        self.send(command)
        return self.expect(command.split(" ")[0])

    def box(self):
        """The next message box the host's watcher read and closed: (title, text)."""
        try:
            line = self.boxes.get(timeout=LINE_WAIT)
        except queue.Empty:
            raise AssertionError("no message box appeared")
        title, text = line[len("box "):].split("\t", 1)
        return unescape(title), unescape(text)

    def finish(self):
        """Ends the host through its script (which quits and unloads a plugin still loaded) and
        returns its exit code."""
        self.send("exit")
        while not self.expect("").startswith("exit"):
            pass
        return self.process.wait(timeout=LINE_WAIT)

    def close(self):
        if self.process:
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait(timeout=LINE_WAIT)
            self.reader.join(timeout=LINE_WAIT)
            self.process.stdin.close()
            self.process.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def render(self, texts):
        """The reference images of the given UTF-8 status texts, drawn with this player's
        settings by tolvane-render under Wine."""
        arguments = []
        for i, text in enumerate(texts):
            arguments += [escape(text.encode("utf-8")), f"reference{i}.jpg"]
        result = wine("tolvane-render.exe", "Plugins\\gen_tolvane", *arguments, cwd=self.root)
        assert result.returncode == 0, result.stderr
        images = {}
        for i, text in enumerate(texts):
            with open(os.path.join(self.root, f"reference{i}.jpg"), "rb") as f:
                images[text] = f.read()
        return images


def escape(data):
    return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else f"\\x{b:02X}" for b in data)


def unescape(text):
    return re.sub(r"\\x([0-9A-F]{2})|\\\\", lambda m: chr(int(m.group(1), 16)) if m.group(1) else "\\", text)


def fetch(port, host="127.0.0.1"):
    """One request with curl from Linux, to 127.0.0.1 or another host such as [::1]: (HTTP status,
    content type, body), or None when the connection is refused."""
    result = subprocess.run(
        ["curl", "-s", "--max-time", "5", "-o", "-", "-w", "\n%{http_code} %{content_type}",
         f"http://{host}:{port}/sig.jpg"], capture_output=True, timeout=30)
    if result.returncode == 7:
        return None
    if result.returncode != 0:
        raise AssertionError(f"curl failed with {result.returncode}")
    body, _, trailer = result.stdout.rpartition(b"\n")
    status, _, kind = trailer.decode().partition(" ")
    return int(status), kind, body


def connection_ended(client):
    """Whether the server has closed this connection (an orderly end or a reset), without waiting."""
    try:
        return client.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def crowd_socket(address):
    """A client socket from address, its port picked at connect as any client's: a port taken by
    bind could be one a later test has just found free."""
    client = socket.socket()
    client.setsockopt(socket.IPPROTO_IP, socket.IP_BIND_ADDRESS_NO_PORT, 1)
    client.bind((address, 0))
    return client


def is_whole_jpeg(data):
    return data.startswith(b"\xff\xd8") and data.endswith(b"\xff\xd9")


class PluginTest(unittest.TestCase):
    """The real module under Wine, in our host, answering curl from Linux."""

    def setUp(self):
        self.port = free_port()
        self.player = Player(self.port)
        self.addCleanup(self.player.close)

    def await_image(self, expected, known):
        """Fetches until the image equals expected; every answer on the way must be a whole
        JPEG and one of the known images."""
        deadline = time.monotonic() + IMAGE_WAIT
        while True:
            answer = fetch(self.port)
            self.assertIsNotNone(answer, "the port refused the connection")
            status, kind, body = answer
            self.assertEqual((status, kind), (200, "image/jpeg"))
            self.assertTrue(is_whole_jpeg(body), "a cut-off JPEG was served")
            self.assertIn(body, known, "an image of no known text was served")
            if body == expected:
                return
            self.assertLess(time.monotonic(), deadline, "the image did not change as the player did")
            time.sleep(0.05)

    def start_plugin(self):
        # The premise of the apostrophe's test: the system's code page is Western (1252).
        self.assertEqual(self.player.start(), "started acp=1252")
        self.assertEqual(self.player.command("load"), "load ok version=16 description=Winamp Tolvane")
        self.assertEqual(self.player.command("init"), "init 0")

    def test_image_follows_play_pause_title_and_stop(self):
        # The empty text is the image start-up renders before the first tick: the bare template.
        texts = ["", "Stopped", "Playing: Song one", "Paused: Song one", "Playing: Don\u2019t", "Playing: Don't"]
        images = self.player.render(texts)
        known = set(images.values())
        self.start_plugin()
        self.await_image(images["Stopped"], known)
        self.player.command("play Song one")
        self.await_image(images["Playing: Song one"], known)
        self.player.command("pause")
        self.await_image(images["Paused: Song one"], known)
        # A title in the system's code page (1252): byte 0x92 is the typographic apostrophe.
        self.player.command("play Don\\x92t")
        self.await_image(images["Playing: Don\u2019t"], known)
        self.assertNotEqual(images["Playing: Don\u2019t"], images["Playing: Don't"])
        self.player.command("stop")
        self.await_image(images["Stopped"], known)
        self.player.command("quit")
        self.assertEqual(self.player.command("unload"), "unload ok")
        self.assertEqual(self.player.finish(), 0)

    def test_about_box_ends_in_the_port(self):
        self.start_plugin()
        self.assertEqual(self.player.command("config"), "config ok")
        title, text = self.player.box()
        self.assertEqual(title, "Tolvane")
        self.assertTrue(text.endswith(f"Using port: {self.port}"), text)
        self.assertEqual(self.player.finish(), 0)

    def test_port_in_use_shows_the_error_box_and_init_fails(self):
        # Taken for IPv4 alone or for IPv6 alone: either way the port is not ours.
        for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
            with self.subTest(address=address), socket.socket(family) as taken:
                if family == socket.AF_INET6:
                    taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                taken.bind((address, self.port))
                taken.listen()
                player = Player(self.port)
                self.addCleanup(player.close)
                player.start()
                player.command("load")
                self.assertEqual(player.command("init"), "init 1")
                self.assertEqual(player.box(),
                                 ("Tolvane error", f"Could not bind the socket to port {self.port}. Port already used."))
                # The about box still names the configured port.
                player.command("config")
                self.assertTrue(player.box()[1].endswith(f"Using port: {self.port}"))
                player.command("quit")
                player.command("unload")
                self.assertEqual(player.finish(), 0)
                self.assertTrue(player.boxes.empty(), "another message box appeared")

    def test_one_address_cannot_crowd_out_another(self):
        """Past 32 connections from one address, further ones are closed at once, while readers
        elsewhere, over IPv4 and IPv6, get the image."""
        self.start_plugin()
        crowd = []
        try:
            for _ in range(40):
                client = crowd_socket("127.0.0.2")
                client.connect(("127.0.0.1", self.port))
                crowd.append(client)
            for host in ("127.0.0.1", "[::1]"):
                answer = fetch(self.port, host)
                self.assertIsNotNone(answer, host)
                self.assertEqual(answer[:2], (200, "image/jpeg"), host)
            self.assertEqual([connection_ended(client) for client in crowd], [False] * 32 + [True] * 8)
        finally:
            for client in crowd:
                client.close()
        self.player.command("quit")
        self.player.command("unload")
        self.assertEqual(self.player.finish(), 0)

    def test_near_the_cap_silent_connections_make_room_oldest_first(self):
        """480 silent connections from 15 addresses, 32 each, more than seven eighths of the 512
        the server takes: once they have had their second, a reader's connection makes the
        server close the oldest of them, and the reader gets the image."""
        self.start_plugin()
        crowd = []
        try:
            for address in range(10, 25):
                for _ in range(32):
                    client = crowd_socket(f"127.0.0.{address}")
                    client.connect(("127.0.0.1", self.port))
                    crowd.append(client)
            time.sleep(1.5)
            answer = fetch(self.port)
            self.assertIsNotNone(answer)
            self.assertEqual(answer[:2], (200, "image/jpeg"))
            closed = [connection_ended(client) for client in crowd]
            oldest = closed.index(False) if False in closed else len(closed)
            self.assertGreater(oldest, 0, "none closed")
            self.assertEqual(closed, [True] * oldest + [False] * (len(closed) - oldest),
                             "the ones closed are the oldest")
        finally:
            for client in crowd:
                client.close()
        self.player.command("quit")
        self.player.command("unload")
        self.assertEqual(self.player.finish(), 0)

    def test_after_quit_the_port_binds_again_at_once(self):
        self.start_plugin()
        self.assertEqual(fetch(self.port)[0], 200)
        self.player.command("quit")
        self.assertEqual(self.player.command("unload"), "unload ok")
        self.assertIsNone(fetch(self.port), "the port still answers after quit")
        self.assertIsNone(fetch(self.port, "[::1]"), "the port still answers over IPv6 after quit")
        self.assertEqual(self.player.command(f"bind {self.port}"), f"bind {self.port} ok")
        # The player starting the plugin again gets the port back and serves.
        self.assertEqual(self.player.command("load").split(" ")[:2], ["load", "ok"])
        self.assertEqual(self.player.command("init"), "init 0")
        self.assertEqual(fetch(self.port)[0], 200)
        self.assertEqual(fetch(self.port, "[::1]")[0], 200)
        self.player.command("quit")
        self.player.command("unload")
        self.assertEqual(self.player.finish(), 0)
        self.assertTrue(self.player.boxes.empty(), "a message box appeared")


class PublishTest(unittest.TestCase):
    """The module under Wine uploads its banner over TLS through Schannel to the same Apache
    (WebDAV, basic authentication, a CA of the test's own) that the Linux tests use."""

    PASSWORD = "wine-Pw-7731"

    def test_publishes_each_banner_and_the_offline_one(self):
        apache = servers.Apache("uploader", self.PASSWORD)
        self.addCleanup(apache.close)
        player = Player(free_port(), extra_settings="\n[publish]\nurl=%s\nuser=uploader\npassword=%s\n"
                                                    "ca=host-ca.crt\n" % (apache.url(), self.PASSWORD))
        self.addCleanup(player.close)
        shutil.copy(apache.ca.cert, os.path.join(player.resources, "host-ca.crt"))
        image = os.path.join(player.resources, "sig.jpg")

        def arrives():
            deadline = time.monotonic() + IMAGE_WAIT
            while True:
                with open(image, "rb") as f:
                    drawn = f.read()
                if apache.file() == drawn:
                    return drawn
                if time.monotonic() > deadline:
                    with open(os.path.join(player.resources, "tolvane.log"), encoding="latin-1") as log:
                        self.fail("the host never got the banner drawn last; the log:\n" + log.read())
                time.sleep(0.1)

        self.assertEqual(player.start(), "started acp=1252")
        player.command("load")
        self.assertEqual(player.command("init"), "init 0")
        player.command("play Song one")
        played = arrives()
        self.assertEqual(player.command("config"), "config ok")
        _, text = player.box()
        self.assertRegex(text, r"\nPublished \d\d:\d\d:\d\d to %s\n" % re.escape(apache.url()))
        player.command("quit")
        # The offline banner, drawn at quit, is what the host holds now.
        self.assertNotEqual(arrives(), played)
        player.command("unload")
        self.assertEqual(player.finish(), 0)
        with open(os.path.join(player.resources, "tolvane.log"), encoding="latin-1") as log:
            text = log.read()
        self.assertIn("Shut-down banner published", text)
        self.assertNotIn(self.PASSWORD, text)


if __name__ == "__main__":
    unittest.main()
