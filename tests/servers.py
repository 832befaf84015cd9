"""The hosts the publishing tests upload to, each started on 127.0.0.1 from its Debian package (or
npm, for s3rver) with a configuration written here, and stopped by close(): Apache with WebDAV
over TLS and basic authentication, vsftpd with explicit TLS, OpenSSH's sftp, s3rver behind a
proxy that checks every request's SigV4 signature, and a socket that accepts and never answers.

Certificates come from a CA made per test; nothing is read from or written to the system's own
configuration."""
import base64
import getpass
import hashlib
import http.client
import json
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.request

WAIT = 20  # seconds: the bound on every wait for a server


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise AssertionError("the server ended at start-up: %r" % (process.args,))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on port %d" % port)


def read_if_there(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def run(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=WAIT)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=WAIT)


class Scratch:
    """A folder for one server's files; servers that drop their privileges must reach it."""

    def __init__(self, prefix):
        self._dir = tempfile.TemporaryDirectory(prefix=prefix)
        self.path = self._dir.name
        os.chmod(self.path, 0o755)

    def __truediv__(self, name):
        return os.path.join(self.path, name)

    def write(self, name, text, mode=0o644):
        with open(self / name, "w") as f:
            f.write(text)
        os.chmod(self / name, mode)
        return self / name

    def cleanup(self):
        self._dir.cleanup()


class TestCa:
    """A certificate authority of the test's own, and server certificates it signs."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.cert = scratch / "ca.crt"
        self.key = scratch / "ca.key"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", self.cert,
            "-days", "2", "-subj", "/CN=Tolvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, name, alt_name):
        """A key and a certificate for alt_name ("IP:127.0.0.1", "DNS:other.test")."""
        key, csr, cert = (self.scratch / (name + suffix) for suffix in (".key", ".csr", ".crt"))
        extensions = self.scratch.write(name + ".ext", "subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                                        "basicConstraints=CA:FALSE\n" % alt_name)
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", extensions)
        os.chmod(key, 0o644)
        return cert, key


def service_account():
    """Who a server that drops root's privileges runs as, and who owns what it writes."""
    if os.geteuid() != 0:
        return None
    return pwd.getpwnam("www-data")


class Apache:
    """Apache with mod_dav over TLS on 127.0.0.1, basic authentication for one user. Every
    request's line, status and upload headers go to the access log."""

    MODULES = ["mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic", "dav", "dav_fs",
               "ssl", "socache_shmcb"]

    def __init__(self, user, password, matching_certificate=True):
        self.scratch = Scratch("tolvane-apache-")
        self.ca = TestCa(self.scratch)
        self.port = free_port()
        self.dav = self.scratch / "dav"
        os.makedirs(self.dav)
        os.makedirs(self.scratch / "lock")
        account = service_account()
        if account:
            for folder in (self.dav, self.scratch / "lock"):
                os.chown(folder, account.pw_uid, account.pw_gid)
        self.user = user
        self.set_password(password)
        # curl 7.88 on Schannel matches the host only against DNS names, OpenSSL an address only
        # against IP names: the certificate carries both, as the Wine test needs.
        self.good_cert = self.ca.issue("server", "IP:127.0.0.1,DNS:127.0.0.1")
        self.wrong_cert = self.ca.issue("other", "DNS:other.test")
        self.process = None
        self.start(matching_certificate)

    READER = ("reader", "reader-password")  # the test's own account, for looking

    def set_password(self, password):
        """The uploader's password; takes effect with the next request (Apache reads the file
        each time)."""
        def entry(user, secret):
            return "%s:{SHA}%s\n" % (user, base64.b64encode(hashlib.sha1(secret.encode()).digest()).decode())
        self.scratch.write("htpasswd", entry(self.user, password) + entry(*self.READER))

    def start(self, matching_certificate=True):
        cert, key = self.good_cert if matching_certificate else self.wrong_cert
        account = service_account()
        lines = ["ServerRoot %s" % self.scratch.path,
                 "PidFile %s" % (self.scratch / "httpd.pid"),
                 "DefaultRuntimeDir %s" % self.scratch.path,
                 "Mutex file:%s default" % self.scratch.path,
                 "Listen 127.0.0.1:%d" % self.port,
                 "ServerName 127.0.0.1"]
        lines += ["LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so" % (m, m) for m in self.MODULES]
        if account:
            lines += ["User www-data", "Group www-data"]
        lines += ["ErrorLog %s" % (self.scratch / "error.log"),
                  'LogFormat "%r %>s type=%{Content-Type}i cache=%{Cache-Control}i length=%{Content-Length}i" '
                  'upload',
                  "CustomLog %s upload" % (self.scratch / "access.log"),
                  "DocumentRoot %s" % self.dav,
                  "DavLockDB %s" % os.path.join(self.scratch / "lock", "DavLock"),
                  "SSLEngine on",
                  "SSLCertificateFile %s" % cert,
                  "SSLCertificateKeyFile %s" % key,
                  "<Directory %s>" % self.dav,
                  "  Dav On", "  AuthType Basic", "  AuthName publish",
                  "  AuthUserFile %s" % (self.scratch / "htpasswd"),
                  "  Require valid-user",
                  "</Directory>"]
        config = self.scratch.write("httpd.conf", "\n".join(lines) + "\n")
        self.process = subprocess.Popen(["apache2", "-f", config, "-DFOREGROUND"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process)

    def restart(self, matching_certificate=True):
        stop(self.process)
        self.start(matching_certificate)

    def url(self, name="sig.jpg"):
        return "https://127.0.0.1:%d/%s" % (self.port, name)

    def file(self, name="sig.jpg"):
        """The bytes stored under name, fetched over TLS as a browser would; None when missing."""
        context = ssl.create_default_context(cafile=self.ca.cert)
        request = urllib.request.Request(self.url(name))
        request.add_header("Authorization", "Basic " + base64.b64encode(
            ("%s:%s" % self.READER).encode()).decode())
        try:
            with urllib.request.urlopen(request, context=context, timeout=WAIT) as answer:
                return answer.read()
        except urllib.error.HTTPError as error:
            if error.code == 404:
                return None
            raise

    def uploads(self):
        with open(self.scratch / "access.log") as log:
            return [line for line in log.read().splitlines() if line.startswith("PUT ")]

    def close(self):
        stop(self.process)
        self.scratch.cleanup()


def s3rver_command():
    """s3rver as scripts/setup.sh installs it: in the cache, one folder per version."""
    cache = os.environ.get("TOLVANE_CACHE", os.path.expanduser("~/.cache/tolvane"))
    command = os.path.join(cache, "npm", "s3rver-3.7.1", "node_modules", ".bin", "s3rver")
    if not os.access(command, os.X_OK):
        raise AssertionError("s3rver is missing: run scripts/setup.sh")
    return command


DEBIAN_PYTHON = "/usr/bin/python3"  # the interpreter Debian's python3-botocore is for
HERE = os.path.dirname(os.path.abspath(__file__))


def start_script(script, *args):
    """Our helper server under Debian's Python; its port, once it listens."""
    scratch_port = tempfile.mktemp(prefix="tolvane-port-")
    process = subprocess.Popen([DEBIAN_PYTHON, os.path.join(HERE, script), scratch_port, *map(str, args)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT
    while not os.path.exists(scratch_port):
        if process.poll() is not None or time.monotonic() > deadline:
            stop(process)
            raise AssertionError("%s did not start" % script)
        time.sleep(0.05)
    with open(scratch_port) as f:
        port = int(f.read())
    os.remove(scratch_port)
    return process, port


class S3:
    """s3rver with a bucket, behind a loopback proxy that refuses every request whose signature
    does not match the access key and secret as AWS would (s3rver checks none)."""

    BUCKET = "sig"

    def __init__(self, access_key, secret):
        self.scratch = Scratch("tolvane-s3-")
        self.backend_port = free_port()
        self.backend = subprocess.Popen(
            [s3rver_command(), "--directory", self.scratch / "store", "--address", "127.0.0.1", "--port",
             str(self.backend_port), "--configure-bucket", self.BUCKET, "--silent"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.backend_port, self.backend)
        self.log = self.scratch / "requests.log"
        self.proxy, self.port = start_script("s3_signing_proxy.py", self.backend_port, access_key, secret, self.log)

    def url(self, name="sig.jpg"):
        return "http://127.0.0.1:%d/%s/%s" % (self.port, self.BUCKET, name)

    def requests(self):
        """What the proxy saw: path, accepted, length and headers of each request."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as log:
            return [json.loads(line) for line in log if line.strip()]

    def object(self, name="sig.jpg"):
        """The stored object's bytes and headers, straight from s3rver; (None, {}) when missing."""
        connection = http.client.HTTPConnection("127.0.0.1", self.backend_port, timeout=WAIT)
        try:
            connection.request("GET", "/%s/%s" % (self.BUCKET, name))
            answer = connection.getresponse()
            body = answer.read()
            if answer.status == 404:
                return None, {}
            return body, {key.lower(): value for key, value in answer.getheaders()}
        finally:
            connection.close()

    def close(self):
        stop(self.proxy)
        stop(self.backend)
        self.scratch.cleanup()


class FtpHost:
    """vsftpd on 127.0.0.1 that requires explicit TLS for login and data, with a certificate from a
    CA of the test's own. vsftpd takes logins only through a PAM service of /etc/pam.d, and the
    test adds none: it names chfn's, whose first rule lets a process of root's pass
    (pam_rootok), so the account www-data logs in with any password and writes as itself. What
    this host checks is TLS and the rename, not the password (Apache and S3 check those)."""

    USER = "www-data"

    def __init__(self):
        if os.geteuid() != 0:
            raise AssertionError("the FTP host needs root, as vsftpd's logins do")
        self.scratch = Scratch("tolvane-ftp-")
        self.ca = TestCa(self.scratch)
        cert, key = self.ca.issue("server", "IP:127.0.0.1")
        self.root = self.scratch / "files"
        os.makedirs(self.root)
        os.makedirs(self.scratch / "empty")
        account = pwd.getpwnam(self.USER)
        os.chown(self.root, account.pw_uid, account.pw_gid)
        self.port = free_port()
        passive = free_port()
        config = self.scratch.write("vsftpd.conf", "\n".join([
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % self.port,
            "background=NO", "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
            "local_root=%s" % self.root, "pam_service_name=chfn", "userlist_enable=NO",
            "secure_chroot_dir=%s" % (self.scratch / "empty"), "seccomp_sandbox=NO", "isolate=NO",
            "isolate_network=NO", "pasv_enable=YES", "pasv_address=127.0.0.1", "pasv_min_port=%d" % passive,
            "pasv_max_port=%d" % passive, "connect_from_port_20=NO", "ssl_enable=YES", "allow_anon_ssl=NO",
            "force_local_logins_ssl=YES", "force_local_data_ssl=YES", "require_ssl_reuse=NO",
            "ssl_tlsv1=NO", "ssl_sslv2=NO", "ssl_sslv3=NO", "rsa_cert_file=%s" % cert,
            "rsa_private_key_file=%s" % key, "xferlog_enable=YES", "log_ftp_protocol=YES",
            "vsftpd_log_file=%s" % (self.scratch / "vsftpd.log"), "syslog_enable=NO"]) + "\n")
        self.process = subprocess.Popen(["vsftpd", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process)

    def url(self, name="sig.jpg"):
        return "ftp://127.0.0.1:%d/%s" % (self.port, name)

    def file(self, name="sig.jpg"):
        return read_if_there(os.path.join(self.root, name))

    def names(self):
        return sorted(os.listdir(self.root))

    def close(self):
        stop(self.process)
        self.scratch.cleanup()


class Sshd:
    """OpenSSH's server on 127.0.0.1, sftp only, logging in the current user with a key made
    here. known_hosts holds the server's host key, as the publisher needs it."""

    def __init__(self, passphrase):
        self.scratch = Scratch("tolvane-sftp-")
        self.port = free_port()
        self.user = getpass.getuser()
        host_key = self.scratch / "host_key"
        self.key = self.scratch / "client_key"
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key)
        run("ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-m", "PEM", "-N", passphrase, "-f", self.key)
        shutil.copy(self.key + ".pub", self.scratch / "authorized_keys")
        with open(host_key + ".pub") as public:
            kind, blob = public.read().split()[:2]
        self.known_hosts = self.scratch.write("known_hosts", "[127.0.0.1]:%d %s %s\n" % (self.port, kind, blob))
        self.root = self.scratch / "files"
        os.makedirs(self.root)
        if os.geteuid() == 0:
            # sshd started by root insists on its privilege separation folder.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        config = self.scratch.write("sshd_config", "\n".join([
            "Port %d" % self.port, "ListenAddress 127.0.0.1", "HostKey %s" % host_key,
            "PidFile %s" % (self.scratch / "sshd.pid"), "AuthorizedKeysFile %s" % (self.scratch / "authorized_keys"),
            "PasswordAuthentication no", "KbdInteractiveAuthentication no", "PubkeyAuthentication yes",
            "UsePAM no", "StrictModes no", "PermitRootLogin prohibit-password", "AllowUsers %s" % self.user,
            "Subsystem sftp internal-sftp", "LogLevel ERROR"]) + "\n", 0o600)
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process)

    def url(self, name="sig.jpg"):
        return "sftp://127.0.0.1:%d%s/%s" % (self.port, self.root, name)

    def file(self, name="sig.jpg"):
        return read_if_there(os.path.join(self.root, name))

    def close(self):
        stop(self.process)
        self.scratch.cleanup()


class SilentHost:
    """A socket that accepts every connection and never says a word."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)

    def url(self, name="sig.jpg"):
        return "https://127.0.0.1:%d/%s" % (self.port, name)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(timeout=WAIT)
        for connection in self.connections:
            connection.close()
