#!/bin/bash
# The listing methods through the real host: a CryptoAPI root with two GOST CSPs, a GOST
# container whose certificate is in "my" and an RSA certificate in "my", asked through
# nmh-client. Usage: listing_process_test.sh BIN_DIR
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
cp2012="Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
cp2001="Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"
admin add-provider --name "$cp2012" --type 80 --key gost2012_256 --version 5.0
admin add-provider --name "$cp2001" --type 75 --key gost2001 --version 4.0

openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$work/gost.key" 2>/dev/null
openssl req -new -x509 -key "$work/gost.key" -subj "/CN=Listing GOST" -days 30 \
    -out "$work/gost.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa.key" 2>/dev/null
openssl req -new -x509 -key "$work/rsa.key" -subj "/CN=Listing RSA" -days 30 \
    -out "$work/rsa.pem" 2>/dev/null
admin create-container --provider "$cp2012" --name gostbox --key-file "$work/gost.key"
admin add-certificate --store my --certificate "$work/gost.pem" --provider "$cp2012" \
    --container gostbox
admin add-certificate --store my --certificate "$work/rsa.pem"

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
der64=$(openssl x509 -in "$work/gost.pem" -outform DER | base64 -w0)
request "$work/1.json" p1 providers ""
request "$work/2.json" p2 providers '{"fields":{"name":"2012"}}'
request "$work/3.json" c1 certificates '{"store":"my"}'
request "$work/4.json" f1 certificateFields \
    "{\"certificate\":{\"content\":\"$der64\",\"contentEncoding\":\"base64\"},\"fields\":[\"thumbprint\"]}"
request "$work/5.json" t1 tokens '{}'
request "$work/6.json" e1 certificates ''
"$python" - "$work/7.json" <<'PY'
import json, sys
json.dump({"id": "config", "module": {"type": "system", "version": "1.0.0.0"},
           "method": {"type": "config", "data": "", "result": ""},
           "meta": {"format": {"type": "message", "version": "1.0.0.0"},
                    "content": {"type": "application/json", "charset": "utf8",
                                "transferEncoding": ""}}}, open(sys.argv[1], "w"))
PY
"$bin/nmh-client" --host "$bin/plugin" "$work"/{1,2,3,4,5,6,7}.json >"$work/replies" \
    2>"$work/errors" || true
fingerprint=$(openssl x509 -in "$work/gost.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')

"$python" - "$work/replies" "$fingerprint" "$cp2012" "$cp2001" <<'PY'
import json, sys
path, fingerprint, cp2012, cp2001 = sys.argv[1:5]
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
listed = {p["name"]: p for p in result("p1")}
assert cp2012 in listed and cp2001 in listed, listed
assert listed[cp2012]["type"] == "80" and listed[cp2012]["version"], listed
assert listed[cp2001]["type"] == "75", listed
assert [p["name"] for p in result("p2")] == [cp2012], result("p2")
certificates = result("c1")
assert len(certificates) == 1, certificates
gost = certificates[0]
assert "Listing GOST" in gost["subject"], gost
assert gost["provider"] == cp2012 and gost["container"].endswith("gostbox"), gost
assert gost["hasPrivateKey"] == "true", gost
fields = result("f1")
assert fields == {"thumbprint": fingerprint}, (fields, fingerprint)
assert result("t1") == [], replies["t1"]
empty = replies["e1"]
assert empty["code"] == "20001" and empty["error"].startswith("JSON parse error: "), empty
config = result("config")
crypto = [c for c in config if c["type"] == "crypto"]
assert crypto and len(crypto[0]["methods"]) == 11, config
print("listing through the host: ok")
PY
