"""A loopback proxy in front of s3rver, which stores whatever it is sent: checks each request's
AWS SigV4 Authorization with botocore's signer against the one access key and secret it knows,
refuses a mismatch with 403 SignatureDoesNotMatch as AWS does, and passes the rest on. Writes
one JSON line per request to its log.

    s3_signing_proxy.py PORT_FILE BACKEND_PORT ACCESS_KEY SECRET LOG
"""
import hmac
import http.client
import http.server
import json
import re
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def signature_matches(method, path, headers, body, access_key, secret):
    """Whether the Authorization is what AWS computes with secret. Only the headers the request
    says it signed are signed again, and the payload hash comes from the body itself, so a body
    that does not match its x-amz-content-sha256 fails too."""
    match = re.fullmatch(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request,\s*"
                         r"SignedHeaders=([^,]+),\s*Signature=([0-9a-f]{64})", headers.get("authorization", ""))
    if not match or match.group(1) != access_key or "x-amz-date" not in headers:
        return False
    region, service, signed, signature = match.group(3), match.group(4), match.group(5).split(";"), match.group(6)
    if "x-amz-content-sha256" not in signed:
        return False
    kept = {name: headers[name] for name in signed if name in headers}
    request = AWSRequest(method=method, url="http://%s%s" % (headers["host"], path), data=body, headers=kept)
    signer = S3SigV4Auth(Credentials(access_key, secret), service, region)
    request.context["timestamp"] = headers["x-amz-date"]
    signer._modify_request_before_signing(request)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    return hmac.compare_digest(expected, signature)


REFUSAL = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>The '
           b'request signature we calculated does not match the signature you provided.</Message></Error>')


def main():
    port_file, backend_port, access_key, secret, log_path = sys.argv[1:6]
    log = open(log_path, "a", buffering=1)

    class Proxy(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_PUT(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            headers = {name.lower(): value for name, value in self.headers.items()}
            accepted = signature_matches("PUT", self.path, headers, body, access_key, secret)
            log.write(json.dumps({"path": self.path, "accepted": accepted, "length": len(body),
                                  "headers": headers}) + "\n")
            if not accepted:
                return self.answer(403, [("Content-Type", "application/xml")], REFUSAL)
            # Checked here: s3rver knows only its own key, and stores an unsigned request.
            forwarded = {name: value for name, value in self.headers.items()
                         if name.lower() not in ("host", "connection", "expect", "authorization")}
            backend = http.client.HTTPConnection("127.0.0.1", int(backend_port), timeout=20)
            backend.request("PUT", self.path, body=body, headers=forwarded)
            reply = backend.getresponse()
            content = reply.read()
            backend.close()
            kept = [(name, value) for name, value in reply.getheaders()
                    if name.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length",
                                            "date", "server")]
            self.answer(reply.status, kept, content)

        def answer(self, status, headers, content):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(content)))
            self.end_headers()
            self.wfile.write(content)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    server.daemon_threads = True
    with open(port_file + ".new", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(port_file + ".new", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
