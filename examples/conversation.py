#!/usr/bin/env python3
"""Plays the example conversation with the host through nmh-client: the start-up frames,
then the bundled requests of examples/signing (providers, certificates of "my", a GOST hash of
the document, its detached signature without the dialog, verifySignature of that signature),
each filled in from the document, the certificate and the replies before it. Prints one line
per step and writes the signature (DER) to the file given; exits 1 at the first failed step.

  conversation.py CLIENT HOST DOCUMENT CERTIFICATE.pem SIGNATURE_OUT HOST_LOG
"""
import base64
import json
import os
import ssl
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GOST_256 = "1.2.643.7.1.1.2.2"


class Failed(Exception):
    pass


class Conversation:
    """nmh-client with its requests on standard input: one line out, one reply line back."""

    def __init__(self, client, host, log):
        self.log = log
        self.process = subprocess.Popen(
            [client, "--host", host, "--timeout", "120", "-"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=open(log, "wb"))

    def reply(self):
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise Failed("the host's output ended (exit code %s); the end of its log:\n%s"
                         % (self.process.returncode, self.log_tail()))
        return json.loads(line)

    def ask(self, request):
        self.process.stdin.write(json.dumps(request, ensure_ascii=False).encode() + b"\n")
        self.process.stdin.flush()
        reply = self.reply()
        if reply.get("code") != "0":
            raise Failed("error %s: %s" % (reply.get("code"), reply.get("errorMessage", "")))
        return reply["method"]["result"]

    def close(self):
        self.process.stdin.close()
        code = self.process.wait()
        if code != 0:
            raise Failed("the host ended with exit code %d; the end of its log:\n%s"
                         % (code, self.log_tail()))

    def log_tail(self):
        with open(self.log, encoding="utf-8", errors="replace") as text:
            return "".join(text.readlines()[-15:])


def template(name, **values):
    """A bundled request whose data markers (@name@) take the values given."""
    with open(os.path.join(HERE, "signing", name), encoding="utf-8") as text:
        request = json.load(text)
    for key, value in values.items():
        request["method"]["data"] = request["method"]["data"].replace("@%s@" % key, value)
    return request


def openssl_digest(document):
    output = subprocess.run(["openssl", "dgst", "-md_gost12_256", "-r", document],
                            capture_output=True, check=True).stdout.decode()
    return output.split()[0].upper()


def main(client, host, document, certificate_pem, signature_out, log):
    with open(document, "rb") as data:
        content = base64.b64encode(data.read()).decode()
    with open(certificate_pem, encoding="ascii") as pem:
        certificate = base64.b64encode(ssl.PEM_cert_to_DER_cert(pem.read())).decode()
    name = os.path.basename(document)
    step = "start-up"
    conversation = Conversation(client, host, log)
    try:
        frames = [conversation.reply()["method"]["type"] for _ in range(3)]
        if frames != ["style", "handshake", "style"]:
            raise Failed("start-up frames %s" % ", ".join(frames))
        print("1 start-up frames: %s" % ", ".join(frames))

        step = "providers"
        providers = json.loads(conversation.ask(template("1-providers.json")))
        print("2 providers: %s" % "; ".join(
            "%s (type %s)" % (p["name"], p["type"]) for p in providers))

        step = 'certificates of "my"'
        listed = json.loads(conversation.ask(template("2-certificates.json")))
        if not listed:
            raise Failed("none")
        print('3 certificates of "my": %s' % "; ".join(
            "%s, container \"%s\", hasPrivateKey %s" % (c["subject"], c["container"],
                                                     c["hasPrivateKey"]) for c in listed))

        step = "hash of " + name
        digest = json.loads(conversation.ask(template("3-hash.json", document=content)))
        expected = openssl_digest(document)
        if digest["algorithm"] != GOST_256 or digest["hash"] != expected:
            raise Failed("%s, openssl gives %s" % (digest, expected))
        print("4 GOST R 34.11-2012 (256) hash of %s: %s (openssl's is the same)"
              % (name, digest["hash"]))

        step = "detached signature of " + name
        signed = json.loads(conversation.ask(
            template("4-signature.json", document=content, certificate=certificate)))
        signature = base64.b64decode(signed[0]["content"])
        with open(signature_out, "wb") as out:
            out.write(signature)
        print("5 detached signature of %s, without the dialog: %d bytes of CMS"
              % (name, len(signature)))

        step = "verifySignature"
        verdict = conversation.ask(template(
            "5-verify.json", document=content, certificate=certificate,
            signature=signed[0]["content"]))
        if verdict != "true":
            raise Failed("the host answers %s" % verdict)
        print("6 verifySignature of that signature over %s: %s" % (name, verdict))
        step = "end of the conversation"
        conversation.close()
    except (Failed, LookupError, ValueError) as error:
        print("%s: failed: %s" % (step, error))
        conversation.process.kill()
        conversation.process.wait()
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
