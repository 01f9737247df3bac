#!/bin/bash
# A certificate request through the real host over the CryptoAPI stand-in: the reply's
# request verifies, a CA issues from it, the container holds its key and csr.db remembers it.
# Usage: request_process_test.sh BIN_DIR FIXTURE_SCRIPT
set -euo pipefail
# The interpreter CTest names (Debian's, with its modules); a bare python3 by hand.
python=${PLUGIN_PYTHON:-python3}
fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The host keeps csr.db next to its folder: a private copy keeps this run's file apart.
mkdir "$work/bin"
cp -r "$1"/plugin "$1"/nmh-client "$1"/wincrypt-admin "$1"/*.so "$1"/modules "$1"/config.json "$1"/style.css \
    "$work/bin/"
bin=$work/bin
export HOME=$work/home ORVALEN_WINCRYPT_ROOT=$work/wincrypt
mkdir -p "$HOME"
# Nobody answers the host: without a display or a platform named it cancels its dialogs.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
"$fixtures" "$work/ca" >/dev/null 2>&1
export OPENSSL_CONF=$work/ca/openssl.cnf
admin() { "$bin/wincrypt-admin" "$@"; }
cp2012="Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
admin add-provider --name "$cp2012" --type 80 --key gost2012_256 --version 5.0 >/dev/null

request() { # file id method data
    "$python" - "$@" <<'PY'
import json, sys
path, ident, method, data = sys.argv[1:5]
json.dump({"id": ident, "module": {"type": "crypto", "version": "1.0.0.0"},
           "method": {"type": method, "data": data, "result": ""},
           "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                    "content": {"type": "application/json", "charset": "utf8",
                                "transferEncoding": ""}}}, open(path, "w"))
PY
}
good='{"subject":"CN=Request Test;C=RU;E=test@example.org","provider":"'"$cp2012"'","keyUsage":"digitalSignature;keyEncipherment","extendedKeyUsageOids":"1.3.6.1.5.5.7.3.2","exportable":"true","publicKeyAlgorithmParamSet":"1.2.643.2.2.35.1","identificationKind":"remotecert"}'
request "$work/1.json" r1 certificateRequest "$good"
# Bad input: no container, no row.
request "$work/2.json" b1 certificateRequest ''
request "$work/3.json" b2 certificateRequest 'not json'
request "$work/4.json" b3 certificateRequest '{"subject":"CN=x","provider":"No Such Provider"}'
request "$work/5.json" b4 certificateRequest '{"subject":"CN=x;1.2.643.100.3=123-456","provider":"'"$cp2012"'"}'
request "$work/6.json" b5 certificateRequest '{"subject":"CN=x","provider":"'"$cp2012"'","identificationKind":"nobody"}'
request "$work/7.json" b6 certificateRequest '{"subject":"CN=x","provider":"'"$cp2012"'","publicKeyAlgorithmParamSet":"1.2.643.7.1.2.1.2.1"}'
request "$work/8.json" b7 certificateRequest '{"subject":"CN=M\u00fcller","provider":"'"$cp2012"'"}'
request "$work/9.json" b8 certificateRequest '{"subject":"nothing","provider":"'"$cp2012"'"}'
request "$work/10.json" b9 certificateRequest '{"subject":"CN=x","provider":"'"$cp2012"'","exportable":null}'
request "$work/11.json" b10 certificateRequest '{"subject":"CN=x;C=\u0420\u0424","provider":"'"$cp2012"'"}'
request "$work/12.json" b11 certificateRequest '{"subject":"CN=x;E=\u0438@example.org","provider":"'"$cp2012"'"}'
request "$work/13.json" b12 certificateRequest '{"subject":"CN=x","subjectAlternativeNames":"\u043f\u0440\u0438\u043c\u0435\u0440.example","provider":"'"$cp2012"'"}'
request "$work/14.json" b13 certificateRequest '{"subject":"CN=x;nokey=1","provider":"'"$cp2012"'"}'
"$bin/nmh-client" --host "$bin/plugin" "$work"/{1,2,3,4,5,6,7,8,9,10,11,12,13,14}.json >"$work/replies" \
    2>"$work/errors" || true

grep -q "\"r1\"" "$work/replies" || { tail -5 "$work/errors" >&2; exit 1; }
"$python" - "$work/replies" "$work" <<'PY'
import base64, json, sys
path, work = sys.argv[1:3]
replies = {}
for line in open(path, encoding="utf-8"):
    line = line.strip()
    if line.startswith("{"):
        message = json.loads(line)
        if message.get("id"):
            replies[message["id"]] = message
reply = replies["r1"]
assert reply["code"] == "0", reply
text = reply["method"]["result"]
result = json.loads(text)
assert list(result) == ["container", "request", "exportable"], text
assert result["exportable"] == "true", text
assert result["request"]["contentEncoding"] == "base64", text
content = result["request"]["content"]
assert "\n" not in content and "\r" not in content, text
der = base64.b64decode(content, validate=True)
open(work + "/request.der", "wb").write(der)
open(work + "/container", "w").write(result["container"]["path"])
open(work + "/content", "w").write(content)
expected = {"b1": None, "b2": None, "b3": "30004", "b4": "30041", "b5": "30024",
            "b6": "30007", "b7": "30041", "b8": "30041", "b9": None, "b10": "30041",
            "b11": "30041", "b12": "30041", "b13": "30041"}
for name, code in expected.items():
    reply = replies[name]
    assert reply["code"] != "0", reply
    if code is not None:
        assert reply["code"] == code, (name, reply)
PY

openssl req -inform DER -in "$work/request.der" -verify -noout 2>&1 | grep -q "verify OK"
openssl req -inform DER -in "$work/request.der" -text -noout >"$work/request.txt"
grep -q "CN *= *Request Test" "$work/request.txt"
# A CA issues from it, copying the requested extensions.
openssl x509 -req -inform DER -in "$work/request.der" -CA "$work/ca/ca.pem" \
    -CAkey "$work/ca/ca.key" -set_serial 77 -days 10 -copy_extensions copy \
    -out "$work/issued.pem" 2>/dev/null
openssl verify -CAfile "$work/ca/ca.pem" "$work/issued.pem" | grep -q ": OK"
openssl x509 -in "$work/issued.pem" -noout -text | grep -q "TLS Web Client Authentication"

# The container holds the request's key; only that one container was made.
container=$(cat "$work/container")
admin list containers --provider "$cp2012" >"$work/containers"
[ "$(grep -c . "$work/containers")" -eq 1 ] || { cat "$work/containers"; exit 1; }
grep -qF "$container" "$work/containers"
# ... and the key the request carries.
pub=$(find "$ORVALEN_WINCRYPT_ROOT" -path "*/$container/exchange.pub")
[ -n "$pub" ]
openssl req -inform DER -in "$work/request.der" -noout -pubkey >"$work/request-key.pem"
openssl pkey -pubin -inform DER -in "$pub" -out "$work/container-key.pem"
cmp "$work/request-key.pem" "$work/container-key.pem"
# A parameter set of no key algorithm makes no key: the stand-in refuses it.
if admin create-container --provider "$cp2012" --name odd-set --paramset 1.2.3.4 >/dev/null 2>&1; then
    echo "a key was made on an unknown parameter set" >&2
    exit 1
fi
admin list containers --provider "$cp2012" | grep -q odd-set && exit 1

# csr.db holds one row matching the reply, and only the user may read it (the program folder
# that holds it is open to everyone).
db=$bin/csr.db
[ "$(stat -c %a "$db")" = 600 ] || { stat -c %a "$db"; exit 1; }
rows=$(sqlite3 "$db" "SELECT count(*) FROM csrData")
[ "$rows" = 1 ]
row=$(sqlite3 -separator '|' "$db" "SELECT providerType, providerName, container, request, exportable FROM csrData")
[ "$row" = "80|$cp2012|$container|$(cat "$work/content")|1" ] || { echo "$row"; exit 1; }
# The row's key is the public key's value, bytes reversed, in upper-case hexadecimal.
key=$(sqlite3 "$db" "SELECT publicKey FROM csrData")
"$python" - "$key" "$pub" <<'PY'
import sys
key, path = sys.argv[1:3]
der = open(path, "rb").read()

def element(data, at):
    """Tag, content start and end of the DER element at `at`."""
    length, start = data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, start = int.from_bytes(data[start:start + count], "big"), start + count
    return data[at], start, start + length

_, start, _ = element(der, 0)            # SubjectPublicKeyInfo
_, _, end = element(der, start)          # algorithm
tag, bits, stop = element(der, end)      # subjectPublicKey
assert tag == 0x03, der.hex()
value = der[bits + 1:stop]               # after the unused-bits byte
assert key == value[::-1].hex().upper(), (key, value.hex())
PY

# An existing csr.db that others may read becomes the user's alone when the host opens it.
chmod 644 "$db"
"$bin/nmh-client" --host "$bin/plugin" "$work/1.json" >"$work/replies2" 2>"$work/errors2" || true
grep -q '"r1".*"code":"0"' "$work/replies2" || { tail -5 "$work/errors2" >&2; exit 1; }
[ "$(stat -c %a "$db")" = 600 ] || { stat -c %a "$db"; exit 1; }
[ "$(sqlite3 "$db" "SELECT count(*) FROM csrData")" = 2 ]
