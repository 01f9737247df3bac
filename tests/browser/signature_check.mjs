// The signature check of the browser test: a detached signature request for a small document,
// signed with a CryptoAPI stand-in container's GOST R 34.10-2012 (256) certificate without
// the dialog, whose CMS `openssl cms -verify` (GOST engine) accepts over the document.
//
// The key is set up as the README's example does it (examples/set-up-key.sh): a fresh key and
// certificate from a test CA, the key in a container of a known CSP, the certificate in "my".
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const examples = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'examples');
const document = path.join(examples, 'document.txt');

function run(program, args, env) {
    try {
        return execFileSync(program, args, {env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
    } catch (error) {
        const output = `${error.stdout || ''}${error.stderr || ''}`.trim();
        throw new Error(`${path.basename(args[0] || program)} failed: ${output || error.message}`);
    }
}

// Before the browser starts: the container and its certificate in the stand-in's default root
// under `home`, which the host finds through the HOME it inherits from the browser. Answers
// what the check needs, or {error} when the set-up failed (the check then fails with it).
export function prepareSignature({plugin, work, home}) {
    const key = path.join(work, 'signing-key');
    const env = {
        ...process.env,
        HOME: home,
        ORVALEN_WINCRYPT_ROOT: path.join(home, '.local', 'share', 'orvalen-wincrypt'),
    };
    try {
        run('bash', [path.join(examples, 'set-up-key.sh'), path.dirname(plugin), key], env);
    } catch (error) {
        return {error: `the key set-up failed: ${error.message}`};
    }
    const pem = fs.readFileSync(path.join(key, 'signer.pem'), 'ascii');
    const certificate = pem.replace(/-----[A-Z ]+-----|\s/g, '');
    return {key, certificate};
}

// It returns a short note for the report line, or throws on a failed check.
export async function checkSignature({page, next, work, prepared, timeoutMs}) {
    if (!prepared || prepared.error) {
        throw new Error(prepared ? prepared.error : 'the key was not set up');
    }
    const content = fs.readFileSync(document).toString('base64');
    const data = JSON.stringify({
        files: [{id: 'document', content, contentEncoding: 'base64'}],
        certificate: {content: prepared.certificate, contentEncoding: 'base64'},
        type: 'detached',
    });
    await page.evaluate(d => harness.send(request('browser-signature', 'signature', d, 'crypto')), data);
    const reply = await next();
    if (!reply) {
        throw new Error(`no reply within ${timeoutMs} ms`);
    }
    if (reply.id !== 'browser-signature' || reply.code !== '0') {
        throw new Error(`reply ${reply.id} code ${reply.code}: ${reply.errorMessage || reply.error || ''}`);
    }
    const signed = JSON.parse(reply.method.result);
    if (!Array.isArray(signed) || signed.length !== 1 || signed[0].contentEncoding !== 'base64') {
        throw new Error(`result ${reply.method.result.slice(0, 200)}`);
    }
    const signature = path.join(work, 'browser-signature.p7s');
    fs.writeFileSync(signature, Buffer.from(signed[0].content, 'base64'));
    const env = {...process.env, OPENSSL_CONF: path.join(prepared.key, 'openssl.cnf')};
    const check = over => run('bash', [path.join(examples, 'check-signature.sh'), signature, over,
        path.join(prepared.key, 'ca.pem')], env).trim();
    const verdict = check(document);
    // The same signature over the document with one letter changed must be refused.
    const changed = path.join(work, 'changed-document.txt');
    fs.writeFileSync(changed, fs.readFileSync(document, 'utf8').replace('Москва', 'Mосква'));
    let refused = false;
    try {
        check(changed);
    } catch {
        refused = true;
    }
    if (!refused) {
        throw new Error('openssl accepted the signature over a changed document');
    }
    return `${fs.statSync(signature).size} bytes of CMS; ${verdict}; refused over a changed document`;
}
