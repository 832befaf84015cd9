"""Publishing, end to end: the real plugin in the stand-in player uploads its banner to real
servers on 127.0.0.1 (Apache with WebDAV over TLS, S3 through s3rver with signatures checked,
FTP with explicit TLS, OpenSSH's sftp), and to hosts that refuse or never answer."""
import os
import re
import shutil
import time
import unittest

import servers
from end_to_end_test import WAIT, PlayerFolder, RunningPlayer, free_port, settings

PASSWORD = "pw-Kx81-secret"  # must never show in the about box or the log


def publish_ini(**keys):
    """The player's settings with a [publish] section of keys."""
    return settings(free_port()) + "[publish]\n" + "".join("%s=%s\n" % item for item in keys.items())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_until(what, check, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting until " + what)
        time.sleep(0.05)


class PublishTest(unittest.TestCase):
    def host(self, server):
        self.addCleanup(server.close)
        return server

    def player(self, ini_text, files=()):
        """The player with ini_text; files are copied into its resource folder first."""
        folder = PlayerFolder(ini_text)
        self.addCleanup(folder.close)
        for source, name in files:
            shutil.copy(source, os.path.join(folder.resources, name))
        player = RunningPlayer(folder)
        self.addCleanup(player.close)
        self.assertEqual(player.init_result, 0)
        return folder, player

    def finish(self, player):
        """Quits the player: one thread left, a clean exit (leaks fail it under the sanitizer)."""
        self.assertEqual(player.end(), 1)
        self.assertEqual(player.exit_code, 0, player.boxes()[-3000:])

    def about(self, player):
        """The publishing line of a fresh about box."""
        before = player.boxes().count("[Tolvane] ")
        player.send("about")
        wait_until("the about box shows", lambda: player.boxes().count("[Tolvane] ") > before)
        box = player.boxes().split("[Tolvane] ")[-1]
        return box.split("\n\n")[-2]

    def arrives(self, folder, remote):
        """Waits until the host holds exactly the image the plugin has drawn last."""
        wait_until("the host holds the banner drawn last",
                   lambda: os.path.exists(folder.image) and remote() == read(folder.image))

    def changes(self, player, folder, command):
        """Sends command and waits until it gives a new image."""
        drawn = os.stat(folder.image).st_ino
        player.send(command)
        wait_until("the banner is drawn again", lambda: os.stat(folder.image).st_ino != drawn)

    def log_of(self, folder):
        return read(os.path.join(folder.resources, "tolvane.log")).decode()

    def assert_no_secret(self, folder, player, *secrets):
        texts = [self.log_of(folder), player.boxes()]
        for secret in (PASSWORD,) + secrets:
            for text in texts:
                self.assertNotIn(secret, text)


class WebDavTest(PublishTest):
    def start_apache(self, **options):
        apache = self.host(servers.Apache("uploader", PASSWORD, **options))
        ini = publish_ini(url=apache.url(), user="uploader", password=PASSWORD, ca="host-ca.crt")
        return apache, ini, [(apache.ca.cert, "host-ca.crt")]

    def test_each_title_arrives_whole_with_its_headers(self):
        apache, ini, files = self.start_apache()
        folder, player = self.player(ini, files)
        self.arrives(folder, apache.file)
        for command in ("title Кино - Группа крови", "pause", "title Björk - Jóga", "stop"):
            with self.subTest(command=command):
                self.changes(player, folder, command)
                self.arrives(folder, apache.file)
                size = len(read(folder.image))
                self.assertIn("PUT /sig.jpg HTTP/1.1 20", apache.uploads()[-1])
                self.assertTrue(apache.uploads()[-1].endswith(
                    " type=image/jpeg cache=no-cache length=%d" % size), apache.uploads()[-1])
        self.assertRegex(self.about(player), r"^Published \d\d:\d\d:\d\d to %s$" % re.escape(apache.url()))
        self.finish(player)

    def test_a_burst_ends_with_the_newest_banner(self):
        apache, ini, files = self.start_apache()
        folder, player = self.player(ini, files)
        self.arrives(folder, apache.file)
        for n in range(30):
            player.send("title Burst %d" % n)
            time.sleep(0.03)
        player.wait_for_ticks(2)
        self.arrives(folder, apache.file)
        newest = read(folder.image)
        puts = len(apache.uploads())
        player.wait_for_ticks(5)
        # Nothing older comes after it.
        self.assertEqual(len(apache.uploads()), puts)
        self.assertEqual(apache.file(), newest)
        self.finish(player)

    def test_wrong_password_is_shown_then_published_once_fixed(self):
        apache, ini, files = self.start_apache()
        apache.set_password("something-else")
        folder, player = self.player(ini, files)
        wait_until("the failure shows", lambda: "failed" in self.about(player))
        self.assertRegex(self.about(player), r"^Publishing failed \(401 Unauthorized\), retrying in \d+ s$")
        self.assertIsNone(apache.file())
        apache.set_password(PASSWORD)
        self.arrives(folder, apache.file)
        self.assertTrue(self.about(player).startswith("Published "))
        self.assertIn("failed (401 Unauthorized), retrying in 1 s", self.log_of(folder))
        self.finish(player)
        self.assert_no_secret(folder, player)

    def test_certificate_for_another_name_is_shown_then_published_once_fixed(self):
        apache, ini, files = self.start_apache(matching_certificate=False)
        folder, player = self.player(ini, files)
        wait_until("the failure shows", lambda: "failed" in self.about(player))
        self.assertRegex(self.about(player), r"^Publishing failed \(SSL: no alternative certificate subject name "
                                             r"matches target host name '127\.0\.0\.1'\), retrying in \d+ s$")
        apache.restart(matching_certificate=True)
        self.arrives(folder, apache.file)
        self.finish(player)

    def test_password_in_the_url_is_neither_shown_nor_logged(self):
        apache = self.host(servers.Apache("uploader", PASSWORD))
        url = apache.url().replace("https://", "https://uploader:%s@" % PASSWORD)
        folder, player = self.player(publish_ini(url=url, ca="host-ca.crt"), [(apache.ca.cert, "host-ca.crt")])
        self.arrives(folder, apache.file)
        self.assertIn(" to %s" % apache.url(), self.about(player))
        self.finish(player)
        self.assertIn("Published to %s" % apache.url(), self.log_of(folder))
        self.assert_no_secret(folder, player, "uploader:")

    def test_offline_banner_at_shut_down(self):
        for offline in (None, "Gone fishing", ""):
            with self.subTest(offline=offline):
                apache, ini, files = self.start_apache()
                if offline is not None:
                    ini += "offline=%s\n" % offline
                folder, player = self.player(ini, files)
                self.changes(player, folder, "title Last song")
                self.arrives(folder, apache.file)
                last = read(folder.image)
                started = time.monotonic()
                self.finish(player)
                self.assertLess(time.monotonic() - started, 5)
                if offline == "":
                    self.assertEqual(apache.file(), last)
                else:
                    # The plugin drew the offline text into its own image too, and sent that.
                    self.assertNotEqual(read(folder.image), last)
                    self.assertEqual(apache.file(), read(folder.image))
                self.assertIn("Shut-down banner published" if offline != "" else "Tolvane stopped",
                              self.log_of(folder))


class S3Test(PublishTest):
    SIGV4 = "aws:amz:eu-west-1:s3"

    def test_signed_upload_is_stored_with_its_headers(self):
        s3 = self.host(servers.S3("AKIATOLVANETEST", PASSWORD))
        folder, player = self.player(publish_ini(url=s3.url(), user="AKIATOLVANETEST", password=PASSWORD,
                                                 aws_sigv4=self.SIGV4, cache_control="max-age=60"))
        self.arrives(folder, lambda: s3.object()[0])
        self.changes(player, folder, "title Signed and sealed")
        self.arrives(folder, lambda: s3.object()[0])
        _, headers = s3.object()
        self.assertEqual(headers["content-type"], "image/jpeg")
        self.assertEqual(headers["cache-control"], "max-age=60")
        self.assertTrue(all(request["accepted"] for request in s3.requests()))
        self.finish(player)
        self.assert_no_secret(folder, player)

    def test_wrong_secret_is_refused_and_shown(self):
        s3 = self.host(servers.S3("AKIATOLVANETEST", "the-real-secret"))
        folder, player = self.player(publish_ini(url=s3.url(), user="AKIATOLVANETEST", password=PASSWORD,
                                                 aws_sigv4=self.SIGV4))
        wait_until("the failure shows", lambda: "failed" in self.about(player))
        self.assertRegex(self.about(player),
                         r"^Publishing failed \(403 Forbidden: SignatureDoesNotMatch\), retrying in \d+ s$")
        self.assertEqual(s3.object(), (None, {}))
        self.finish(player)
        self.assert_no_secret(folder, player)


class FtpTest(PublishTest):
    def test_explicit_tls_upload_is_renamed_into_place(self):
        ftp = self.host(servers.FtpHost())
        folder, player = self.player(publish_ini(url=ftp.url(), user=ftp.USER, password=PASSWORD,
                                                 ca="host-ca.crt"), [(ftp.ca.cert, "host-ca.crt")])
        for command in (None, "title Over TLS", "stop"):
            with self.subTest(command=command):
                if command:
                    self.changes(player, folder, command)
                self.arrives(folder, ftp.file)
                self.assertEqual(ftp.names(), ["sig.jpg"])
        self.finish(player)
        self.assertEqual(ftp.file(), read(folder.image))
        self.assert_no_secret(folder, player)


class SftpTest(PublishTest):
    def test_key_login_upload_is_renamed_into_place(self):
        sshd = self.host(servers.Sshd(PASSWORD))
        folder, player = self.player(
            publish_ini(url=sshd.url(), user=sshd.user, key="id_ecdsa", password=PASSWORD, ca="known_hosts"),
            [(sshd.key, "id_ecdsa"), (sshd.known_hosts, "known_hosts")])
        for command in (None, "title Through SSH", "pause"):
            with self.subTest(command=command):
                if command:
                    self.changes(player, folder, command)
                self.arrives(folder, sshd.file)
                self.assertEqual(sorted(os.listdir(sshd.root)), ["sig.jpg"])
        self.finish(player)
        self.assert_no_secret(folder, player)

    def test_unknown_host_key_is_refused(self):
        sshd = self.host(servers.Sshd(PASSWORD))
        with open(sshd.known_hosts, "w") as known:
            known.write("")
        folder, player = self.player(
            publish_ini(url=sshd.url(), user=sshd.user, key="id_ecdsa", password=PASSWORD, ca="known_hosts"),
            [(sshd.key, "id_ecdsa"), (sshd.known_hosts, "known_hosts")])
        wait_until("the failure shows", lambda: "failed" in self.about(player))
        self.assertIsNone(sshd.file())
        self.finish(player)


class DeadHostTest(PublishTest):
    """Hosts that refuse or never answer hold up neither the ticks, nor the about box, nor quit
    beyond its allowance."""

    def test_player_keeps_its_pace(self):
        silent = self.host(servers.SilentHost())
        refused = free_port()
        for name, url in (("refusing", "https://127.0.0.1:%d/sig.jpg" % refused), ("silent", silent.url())):
            with self.subTest(host=name):
                folder, player = self.player(publish_ini(url=url, password=PASSWORD))
                for n in range(5):
                    self.changes(player, folder, "title Song %d" % n)
                started = time.monotonic()
                about = self.about(player)
                self.assertLess(time.monotonic() - started, 2)
                if name == "refusing":
                    self.assertRegex(about, r"^Publishing failed \(Failed to connect to 127\.0\.0\.1 port %d"
                                            r".*\), retrying in \d+ s$" % refused)
                else:
                    self.assertEqual(about, "Publishing to %s, nothing sent yet" % url)
                ticks = player.ticks()
                gaps = [later - earlier for earlier, later in zip(ticks, ticks[1:])]
                # update_interval is 200 ms; an upload waiting on the host would take seconds.
                self.assertLess(max(gaps), 200 + 1300, gaps)
                started = time.monotonic()
                self.finish(player)
                self.assertLess(time.monotonic() - started, 3 + 1.5)
                self.assertIn("Shut-down banner not published", self.log_of(folder))


if __name__ == "__main__":
    unittest.main()
