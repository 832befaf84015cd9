"""End-to-end tests: the real plugin module, loaded by the stand-in player from a Plugins folder
of its own, with real files, real sockets on 127.0.0.1 and a real browser.

Each test lays out a fresh player folder (the player, Plugins/gen_tolvane.so and the resource
folder Plugins/gen_tolvane/), drives the player through its standard input and watches its
standard output (init's result, update ticks, thread counts) and standard error (message boxes).
"""
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

PLAYER_DIR = os.environ["TOLVANE_PLAYER_DIR"]
BUILT_RESOURCES = os.path.join(PLAYER_DIR, "Plugins", "gen_tolvane")
WAIT = 20  # seconds: the bound on every wait for the player


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def can_bind(port, reuse=False):
    """Whether the port is free; with reuse, whether no socket listens on it (connections the
    server closed may linger a while, and only a listener matters then)."""
    with socket.socket() as probe:
        if reuse:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def fetch(port):
    """The body of the server's answer to one GET, read until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as connection:
        connection.sendall(b"GET /sig.jpg HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        response = b""
        while chunk := connection.recv(65536):
            response += chunk
    header, body = re.split(rb"\r?\n\r?\n", response, maxsplit=1)
    if b" 200 " not in header.split(b"\n")[0]:
        raise AssertionError("not an image response: %r" % header)
    return body


def png_size(path):
    with open(path, "rb") as png:
        width, height = struct.unpack(">II", png.read(24)[16:24])
    return width, height


def settings(port=None, **overrides):
    """A tolvane.ini for the shipped banner and font, with some keys replaced."""
    values = {"port": port, "update_interval": 200, "template": "banner.png", "font": "DejaVuSans.ttf",
              "sig": "sig.jpg", "x": 72, "y": 36, "size": 12}
    values.update(overrides)
    sections = {"settings": ["active", "update_interval", "port"],
                "files": ["font", "fallback", "template", "sig"], "text": ["x", "y", "size"]}
    lines = []
    for section, keys in sections.items():
        lines.append("[%s]" % section)
        lines += ["%s=%s" % (key, values[key]) for key in keys if key in values]
    return "\n".join(lines) + "\n"


class PlayerFolder:
    """A player installed in a scratch folder, with the built plugin and its resources."""

    def __init__(self, ini_text):
        """ini_text None leaves the settings file out."""
        self._scratch = tempfile.TemporaryDirectory(prefix="tolvane-e2e-")
        self.root = self._scratch.name
        self.player = os.path.join(self.root, "tolvane-player")
        # A copy, not a link: the plugin finds its settings through the player's own path.
        shutil.copy2(os.path.join(PLAYER_DIR, "tolvane-player"), self.player)
        plugins = os.path.join(self.root, "Plugins")
        self.resources = os.path.join(plugins, "gen_tolvane")
        os.makedirs(self.resources)
        os.symlink(os.path.join(PLAYER_DIR, "Plugins", "gen_tolvane.so"), os.path.join(plugins, "gen_tolvane.so"))
        for name in ("banner.png", "DejaVuSans.ttf"):
            shutil.copy2(os.path.join(BUILT_RESOURCES, name), self.resources)
        if ini_text is not None:
            with open(os.path.join(self.resources, "tolvane.ini"), "w") as ini:
                ini.write(ini_text)
        self.image = os.path.join(self.resources, "sig.jpg")

    def close(self):
        self._scratch.cleanup()


class RunningPlayer:
    """The stand-in player, driven through its standard input."""

    def __init__(self, folder, *args, run_as=(), env=None):
        """run_as: a command prefix that runs the player, as another user say."""
        self.process = subprocess.Popen([*run_as, folder.player, "--manual", *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        encoding="utf-8", errors="replace", env=env)
        self.lines = queue.Queue()
        self.errors = []
        self.readers = [threading.Thread(target=self._pump, args=(self.process.stdout, self.lines.put), daemon=True),
                        threading.Thread(target=self._pump, args=(self.process.stderr, self.errors.append),
                                         daemon=True)]
        for reader in self.readers:
            reader.start()
        self.init_result = int(self.expect("init returned "))
        self.threads_when_ready = int(self.expect("ready: threads ").split(";")[0])

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line)

    def expect(self, prefix):
        """The rest of the next output line that starts with prefix."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("the player never printed %r" % prefix) from None
            if line.startswith(prefix):
                return line[len(prefix):].rstrip("\n")

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def ticks(self):
        self.send("ticks")
        return [int(t) for t in self.expect("ticks:").split()]

    def wait_for_ticks(self, count):
        """Waits until the plugin has ticked count times after everything sent so far."""
        target = len(self.ticks()) + count
        deadline = time.monotonic() + WAIT
        while len(self.ticks()) < target:
            if time.monotonic() > deadline:
                raise AssertionError("the update timer stopped ticking")
            time.sleep(0.05)

    def end(self, how="quit"):
        """Ends the player by command or signal; the thread count it saw after quit."""
        if how == "quit":
            self.send("quit")
        else:
            self.process.send_signal(how)
        threads = int(self.expect("threads after quit: "))
        self.exit_code = self.process.wait(timeout=WAIT)
        for reader in self.readers:
            reader.join(timeout=WAIT)
        return threads

    def boxes(self):
        """Standard error, where the desktop library writes each message box as "[title] text"."""
        return "".join(self.errors)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=WAIT)
        for reader in self.readers:
            reader.join(timeout=WAIT)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


class PlayerTest(unittest.TestCase):
    def start(self, ini_text, *args):
        folder = PlayerFolder(ini_text)
        self.addCleanup(folder.close)
        player = RunningPlayer(folder, *args)
        self.addCleanup(player.close)
        return folder, player


class ModuleTest(unittest.TestCase):
    def test_exports_only_the_entry(self):
        symbols = subprocess.run(["nm", "-D", "--defined-only", os.path.join(PLAYER_DIR, "Plugins", "gen_tolvane.so")],
                                 capture_output=True, text=True, check=True, timeout=WAIT).stdout
        self.assertEqual([line.split()[-1] for line in symbols.splitlines()], ["winampGetGeneralPurposePlugin"])


class ServedImageTest(PlayerTest):
    def test_follows_play_state_and_title_and_nothing_else(self):
        port = free_port()
        folder = PlayerFolder(settings(port))
        self.addCleanup(folder.close)
        playlist = os.path.join(folder.root, "playlist.m3u")
        with open(playlist, "w", encoding="utf-8") as m3u:
            m3u.write("#EXTM3U\n#EXTINF:212,Daft Punk - Digital Love\n01.mp3\n"
                      "Édith Piaf - Non, je ne regrette rien\n")
        player = RunningPlayer(folder, "--playlist", playlist)
        self.addCleanup(player.close)
        self.assertEqual(player.init_result, 0)
        player.wait_for_ticks(1)

        steps = [
            # command, the status the image now shows, whether the image is drawn again
            (None, "Playing: Daft Punk - Digital Love", False),
            ("pause", "Paused: Daft Punk - Digital Love", True),
            ("pause", "Paused: Daft Punk - Digital Love", False),
            ("play", "Playing: Daft Punk - Digital Love", True),
            ("title Кино - Группа крови", "Playing: Кино - Группа крови", True),
            ("next", "Playing: Édith Piaf - Non, je ne regrette rien", True),
            ("stop", "Stopped", True),
            ("next", "Stopped", False),
            ("title Björk - Jóga", "Stopped", False),
            ("play", "Playing: Björk - Jóga", True),
        ]
        images = {}
        served = fetch(port)
        drawn = os.stat(folder.image).st_ino  # every drawing replaces the file
        for command, status, redrawn in steps:
            with self.subTest(command=command, status=status):
                if command:
                    player.send(command)
                player.wait_for_ticks(2)
                before, served = served, fetch(port)
                was, drawn = drawn, os.stat(folder.image).st_ino
                self.assertEqual(drawn != was, redrawn)
                self.assertEqual(served != before, redrawn)
                # The same status always gives the same picture, different ones differ.
                self.assertEqual(images.setdefault(status, served), served)
                self.assertEqual(len(set(images.values())), len(images))
        self.assertEqual(player.end(), 1)


class StartUpFailureTest(PlayerTest):
    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            folder, player = self.start(settings(port))
            self.assertEqual(player.init_result, 1)
            self.assertEqual(player.end(), 1)
        self.assertIn("[Tolvane error] Could not bind the socket to port %d. Port already used.\n" % port,
                      player.boxes())
        self.assertEqual(os.listdir(folder.resources).count("sig.jpg"), 0)

    def test_missing_template_keeps_the_port_until_quit(self):
        port = free_port()
        folder, player = self.start(settings(port, template="missing.png"))
        self.assertEqual(player.init_result, 1)
        self.assertFalse(can_bind(port), "the port is held until quit")
        self.assertEqual(player.end(), 1)
        self.assertTrue(can_bind(port), "quit releases the port")
        template = os.path.join(folder.resources, "missing.png")
        self.assertIn("[Tolvane error] Failed to open the png template:\n%s\n" % template, player.boxes())
        self.assertFalse(os.path.exists(folder.image))


class SettingsErrorTest(PlayerTest):
    """Each settings mistake stops start-up with a box that names it."""

    def test_each_mistake_names_its_key_and_value(self):
        cases = [
            # overrides, what the box must hold (RES: the resource folder)
            ({"font": "missing.ttf"},
             "Failed to open the font named by font in tolvane.ini:\nRES/missing.ttf\nThe file cannot be opened."),
            ({"fallback": "DejaVuSans.ttf; banner.png"},
             "Failed to open the font named by fallback in tolvane.ini:\nRES/banner.png\nThe file is not a font."),
            ({"fallback": "/no/such/font.ttf"},
             "Failed to open the font named by fallback in tolvane.ini:\n/no/such/font.ttf\nThe file cannot be opened."),
            ({"port": 70000}, "The port 70000 (key port in [settings] of tolvane.ini) is not a port: a port is 1 to 65535."),
            ({"port": 0}, "The port 0 (key port in [settings] of tolvane.ini) is not a port: a port is 1 to 65535."),
            ({"port": -1}, "The port -1 (key port in [settings] of tolvane.ini) is not a port: a port is 1 to 65535."),
        ]
        # A header that claims 46000x46000 pixels, named by its full path.
        hostile = tempfile.NamedTemporaryFile(prefix="tolvane-hostile-", suffix=".png", delete=False)
        self.addCleanup(os.remove, hostile.name)
        with hostile:
            hostile.write(b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR" + struct.pack(">II", 46000, 46000) + b"\x08\x02\0\0\0" +
                          bytes(1000))
        cases.append(({"template": hostile.name},
                      "The png template is 46000x46000 pixels, larger than the limit of 4096x4096:\n" + hostile.name))
        for overrides, expected in cases:
            with self.subTest(overrides=overrides):
                folder, player = self.start(settings(**{"port": free_port(), **overrides}))
                self.assertEqual(player.init_result, 1)
                self.assertEqual(player.end(), 1)
                self.assertIn("[Tolvane error] " + expected.replace("RES", folder.resources) + "\n", player.boxes())
                self.assertNotIn("tolvane.ini was not found", player.boxes())

    def test_without_a_settings_file_the_box_says_where_it_looked(self):
        folder, player = self.start(None)
        self.assertEqual(player.init_result, 1)  # the default template, src.png, is not there
        self.assertEqual(player.end(), 1)
        self.assertIn("\n\ntolvane.ini was not found, so every setting has its default. It was looked for at:\n%s\n"
                      % os.path.join(folder.resources, "tolvane.ini"), player.boxes())

    def test_absolute_font_path_and_fallback_are_used_as_they_are(self):
        port = free_port()
        fonts = {name: os.path.join(BUILT_RESOURCES, name) for name in ("DejaVuSans.ttf", "DroidSansFallbackFull.ttf")}
        folder, player = self.start(settings(port, font=fonts["DejaVuSans.ttf"],
                                             fallback=fonts["DroidSansFallbackFull.ttf"]))
        self.assertEqual(player.init_result, 0)
        player.send("title \u5742\u672c\u9f8d\u4e00")
        player.wait_for_ticks(2)
        with_fallback = fetch(port)
        self.assertEqual(player.end(), 1)
        self.assertEqual(player.boxes(), "")

        port = free_port()
        folder, player = self.start(settings(port, font=fonts["DejaVuSans.ttf"]))
        player.send("title \u5742\u672c\u9f8d\u4e00")
        player.wait_for_ticks(2)
        self.assertNotEqual(fetch(port), with_fallback, "the fallback draws the characters DejaVu lacks")
        self.assertEqual(player.end(), 1)

    @unittest.skipUnless(shutil.which("setpriv"), "needs setpriv to run as another user")
    def test_image_goes_to_the_users_folder_when_the_resource_folder_is_closed(self):
        port = free_port()
        folder = PlayerFolder(settings(port))
        self.addCleanup(folder.close)
        state = os.path.join(folder.root, "state")
        os.mkdir(state)
        # Readable by everyone, writable by nobody but the owner: the user below is not it.
        for path, _, files in os.walk(folder.root):
            os.chmod(path, 0o755)
            for name in files:
                os.chmod(os.path.join(path, name), 0o755)
        os.chmod(folder.resources, 0o555)
        os.chown(state, 65534, 65534)
        environment = dict(os.environ, XDG_STATE_HOME=state, HOME=state)
        player = RunningPlayer(folder, run_as=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
                               env=environment)
        self.addCleanup(player.close)
        self.assertEqual(player.init_result, 0)
        image = os.path.join(state, "tolvane", "sig.jpg")
        player.wait_for_ticks(1)
        with open(image, "rb") as written:
            self.assertEqual(fetch(port), written.read())
        self.assertFalse(os.path.exists(folder.image))
        player.send("about")
        self.assertEqual(player.end(), 1)
        self.assertIn("\nThe image: %s\nUsing port: %d\n" % (image, port), player.boxes())


class InactiveTest(PlayerTest):
    def test_opens_no_socket_and_writes_no_image_but_tells_its_port(self):
        port = free_port()
        folder, player = self.start(settings(port, active=0))
        self.assertEqual(player.init_result, 0)
        self.assertEqual(player.threads_when_ready, 1)
        self.assertTrue(can_bind(port))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
        player.send("about")
        time.sleep(0.5)  # several update intervals: no timer may tick
        self.assertEqual(player.ticks(), [])
        self.assertEqual(player.end(), 1)
        self.assertRegex(player.boxes(), r"\[Tolvane\] Tolvane[^[]*\nUsing port: %d\n" % port)
        self.assertFalse(os.path.exists(folder.image))


class UpdateIntervalTest(PlayerTest):
    def test_ticks_come_at_the_configured_interval(self):
        # An interval of 0 or below, or a word, would make the timer spin: it becomes 100 ms.
        for interval, period in ((3000, 3000), (0, 100), (-5, 100), ("soon", 100)):
            with self.subTest(interval=interval):
                _, player = self.start(settings(free_port(), update_interval=interval))
                deadline = time.monotonic() + WAIT
                while len(ticks := player.ticks()) < 3:
                    self.assertLess(time.monotonic(), deadline, "fewer than three ticks in %d s" % WAIT)
                    time.sleep(0.2)
                # Times are in ms since init began; a tick never comes before its interval is over.
                gaps = [later - earlier for earlier, later in zip([0] + ticks, ticks)]
                self.assertTrue(all(gap >= period - 10 for gap in gaps), gaps)
                self.assertEqual(player.end(), 1)


class ShutDownTest(PlayerTest):
    def test_no_plugin_thread_is_left_whatever_ends_the_player(self):
        for how in ("quit", signal.SIGTERM, signal.SIGINT):
            with self.subTest(how=how):
                port = free_port()
                _, player = self.start(settings(port))
                self.assertEqual(player.init_result, 0)
                self.assertGreater(player.threads_when_ready, 1, "the server runs a thread")
                fetch(port)
                # A client that connects and says nothing must not hold shut-down up.
                idle = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                self.addCleanup(idle.close)
                self.assertEqual(player.end(how), 1)
                self.assertEqual(player.exit_code, 0)
                self.assertTrue(can_bind(port, reuse=True))


class ModuleCycleTest(unittest.TestCase):
    def test_a_hundred_loads_and_unloads_leave_nothing_behind(self):
        """Loads, starts, ticks, quits and unloads the module a hundred times in a row. In the
        test command's sanitizer build a leak or a bad access is reported on standard error and
        fails the player."""
        port = free_port()
        folder = PlayerFolder(settings(port, update_interval=1))
        self.addCleanup(folder.close)
        result = subprocess.run([folder.player, "--cycles", "100"], capture_output=True, text=True,
                                errors="replace", timeout=180)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "", "a message box or a sanitizer's report")
        counts = re.fullmatch(r"cycles: 100; descriptors (\d+) -> (\d+); threads (\d+) -> (\d+)\n", result.stdout)
        self.assertIsNotNone(counts, result.stdout)
        self.assertEqual(counts[1], counts[2], "descriptors")
        self.assertEqual(counts[3], counts[4], "threads")
        self.assertTrue(can_bind(port, reuse=True))


class BrowserTest(PlayerTest):
    def test_chromium_shows_the_signature_at_the_template_size(self):
        port = free_port()
        folder, player = self.start(settings(port))
        self.assertEqual(player.init_result, 0)
        player.wait_for_ticks(1)
        page = os.path.join(folder.root, "page.html")
        with open(page, "w") as html:
            html.write("""<!doctype html><title>signature</title>
<img src="http://127.0.0.1:%d/sig.jpg"
     onload="document.getElementById('result').textContent = 'decoded ' + this.naturalWidth + 'x' + this.naturalHeight"
     onerror="document.getElementById('result').textContent = 'failed'">
<p id="result">pending</p>""" % port)
        profile = os.path.join(folder.root, "profile")
        dom = subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--dump-dom", "file://" + page],
            capture_output=True, text=True, timeout=90).stdout
        width, height = png_size(os.path.join(folder.resources, "banner.png"))
        self.assertIn('<p id="result">decoded %dx%d</p>' % (width, height), dom)
        self.assertEqual(player.end(), 1)


if __name__ == "__main__":
    unittest.main()
