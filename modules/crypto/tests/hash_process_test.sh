#!/bin/bash
# The hash method through the real host: a CryptoAPI root with GOST CSPs of types 75, 80 and
# 81, a certificate in "my" bound to the type-81 one, documents by path, inline and chunked,
# each digest compared with openssl's. Usage: hash_process_test.sh BIN_DIR
set -euo pipefail
# The interpreter CTest names (Debian's, with its modules); a bare python3 by hand.
python=${PLUGIN_PYTHON:-python3}
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home ORVALEN_WINCRYPT_ROOT=$work/wincrypt
mkdir -p "$HOME"
# Nobody answers the host: without a display or a platform named it cancels its dialogs.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
printf 'openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n' >"$work/openssl.cnf"
export OPENSSL_CONF=$work/openssl.cnf
admin() { "$bin/wincrypt-admin" "$@" >/dev/null; }
cp2001="Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"
cp2012="Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
strong="Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"
# Digest ids: 32798 GOST R 34.11-94, 32801 GOST R 34.11-2012 256 bits.
admin add-provider --name "$cp2001" --type 75 --key gost2001 --version 4.0
admin add-provider --name "$cp2012" --type 80 --key gost2012_256 --version 5.0 \
    --algorithms "32798:256:GR 34.11-94;32801:256:GR 34.11-2012 256"
admin add-provider --name "$strong" --type 81 --key gost2012_256 --version 5.0 \
    --algorithms "32801:256:GR 34.11-2012 256"

openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$work/gost.key" 2>/dev/null
openssl req -new -x509 -key "$work/gost.key" -subj "/CN=Hash GOST" -days 30 \
    -out "$work/gost.pem" 2>/dev/null
admin create-container --provider "$strong" --name hashbox --key-file "$work/gost.key"
admin add-certificate --store my --certificate "$work/gost.pem" --provider "$strong" \
    --container hashbox
der64=$(openssl x509 -in "$work/gost.pem" -outform DER | base64 -w0)

# 300 KiB that do not repeat with any block size; a folder and a FIFO as bad documents.
"$python" -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + i // 251) & 255 for i in range(300 * 1024)))" \
    >"$work/data.bin"
mkdir "$work/folder"
mkfifo "$work/fifo"

n=0
request() { # id data
    n=$((n + 1))
    "$python" - "$work/r$n.json" "$work/data.bin" "$@" <<'PY'
import base64, json, sys
path, document, ident, data = sys.argv[1:5]
# "@CONTENT@" stands for the document's base64, too long for an argument.
data = data.replace("@CONTENT@", base64.b64encode(open(document, "rb").read()).decode())
json.dump({"id": ident, "module": {"type": "crypto", "version": "1.0.0.0"},
           "method": {"type": "hash", "data": data, "result": ""},
           "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                    "content": {"type": "application/json", "charset": "utf8",
                                "transferEncoding": ""}}}, open(path, "w"))
PY
}
byPath() { echo "{\"file\":{\"path\":\"$work/$1\"},\"algorithm\":\"$2\",\"provider\":\"${3:-}\"}"; }
request g256p "$(byPath data.bin 1.2.643.7.1.1.2.2)"
request g256c "{\"file\":{\"content\":\"@CONTENT@\",\"contentEncoding\":\"base64\"},\"algorithm\":\"1.2.643.7.1.1.2.2\"}"
request g512p "$(byPath data.bin 1.2.643.7.1.1.2.3)"
request g94p "$(byPath data.bin 1.2.643.2.2.9)"
request s256p "$(byPath data.bin SHA-256 Crypto-Pro)"
for word in sha1 sha224 sha384 sha512; do
    request "$word" "$(byPath data.bin $word)"
done
request md5c '{"file":{"content":"YWJj","contentEncoding":"base64"},"algorithm":"md5"}'
request cert "{\"file\":{\"path\":\"$work/data.bin\"},\"certificate\":{\"content\":\"$der64\",\"contentEncoding\":\"base64\"}}"
request e512 "$(byPath data.bin 1.2.643.7.1.1.2.3 "$cp2012")"
request nofile '{"certificate":{"content":"bm8gY2VydGlmaWNhdGU=","contentEncoding":"base64"},"algorithm":"sha1"}'
request emptycontent '{"file":{"content":""},"algorithm":"sha1"}'
request badcert "{\"file\":{\"content\":\"YWJj\",\"contentEncoding\":\"base64\"},\"certificate\":{\"content\":\"bm8gY2VydGlmaWNhdGU=\",\"contentEncoding\":\"base64\"}}"
request missing "$(byPath missing.bin sha1)"
request folder "$(byPath folder 1.2.643.7.1.1.2.2)"
request fifo "$(byPath fifo sha256)"
request badbase64 '{"file":{"content":"Y*Jj","contentEncoding":"base64"},"algorithm":"md5"}'
request unknown "$(byPath data.bin whirlpool)"
requests=()
for i in $(seq "$n"); do requests+=("$work/r$i.json"); done
"$bin/nmh-client" --host "$bin/plugin" --timeout 120 "${requests[@]}" >"$work/replies" \
    2>"$work/errors" || true

# The same file as the chunked document of a request: the host's chunk store holds it.
request chunked '{"file":@document@,"algorithm":"1.2.643.7.1.1.2.2"}'
"$bin/nmh-client" --host "$bin/plugin" --timeout 120 --document-file "$work/data.bin" \
    --document-request "$work/r$n.json" >>"$work/replies" 2>>"$work/errors" || true

digest() { openssl dgst "$1" -r "$work/data.bin" | cut -d' ' -f1; }
"$python" - "$work/replies" "$work" "$cp2001" "$cp2012" "$strong" \
    "$(digest -md_gost12_256)" "$(digest -md_gost12_512)" "$(digest -md_gost94)" \
    "$(digest -sha256)" "$(digest -sha1)" "$(digest -sha224)" "$(digest -sha384)" \
    "$(digest -sha512)" <<'PY'
import json, sys
path, work, cp2001, cp2012, strong, g256, g512, g94, s256, s1, s224, s384, s512 = sys.argv[1:]
replies = {}
for line in open(path, encoding="utf-8"):
    line = line.strip()
    if line.startswith("{"):
        message = json.loads(line)
        if message.get("id"):
            replies[message["id"]] = message
def result(name):
    reply = replies[name]
    assert reply["code"] == "0", reply
    return json.loads(reply["method"]["result"])
def error(name, code, text=None):
    reply = replies[name]
    assert reply["code"] == code, (name, reply)
    assert reply["method"]["result"] == "", reply
    if text is not None:
        assert text in reply["errorMessage"], (name, reply)
swapped = "".join(g94[i + 1] + g94[i] for i in range(0, len(g94), 2))
expected = {
    "g256p": (g256.upper(), cp2012, "1.2.643.7.1.1.2.2"),
    "g256c": (g256.upper(), cp2012, "1.2.643.7.1.1.2.2"),
    "g512p": (g512.upper(), cp2001, "1.2.643.7.1.1.2.3"),
    "g94p": (swapped.upper(), cp2001, "1.2.643.2.2.9"),
    "s256p": (s256, "", "sha256"),
    "sha1": (s1, "", "sha1"),
    "sha224": (s224, "", "sha224"),
    "sha384": (s384, "", "sha384"),
    "sha512": (s512, "", "sha512"),
    "md5c": ("900150983cd24fb0d6963f7d28e17f72", "", "md5"),
    "cert": (g256.upper(), strong, "1.2.643.7.1.1.2.2"),
    "chunked": (g256.upper(), cp2012, "1.2.643.7.1.1.2.2"),
}
for name, (hash_, provider, algorithm) in expected.items():
    assert result(name) == {"hash": hash_, "provider": provider, "algorithm": algorithm}, \
        (name, result(name), hash_)
    assert list(json.loads(replies[name]["method"]["result"]).keys()) == \
        ["hash", "provider", "algorithm"], name
error("e512", "30023")
error("nofile", "20006")
error("emptycontent", "20006")
error("badcert", "30014")
error("missing", "20009", work + "/missing.bin")
error("folder", "20009", work + "/folder")
error("fifo", "20009", work + "/fifo")
error("badbase64", "20001", "base64")
error("unknown", "30021")
print("hash through the host: ok")
PY
