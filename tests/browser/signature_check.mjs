// The signature check of the browser test: a detached signature request for a small document,
// signed with a CryptoAPI stand-in container's GOST R 34.10-2012 (256) certificate without
// the dialog, whose CMS `openssl cms -verify` (GOST engine) accepts over the document.
//
// PENDING: the host cannot sign yet. Until the Crypto module signs, this answers
// {pending: reason} and the runner reports the check as pending, not passed. To fill it in:
//   1. before the browser starts, make the container and its certificate under `home` with the
//      fixture generator and tools/wincrypt_admin (the host inherits the browser's HOME);
//   2. send the signature request through `page` (harness.send(request(...)) in the page),
//      read the reply with `next()` and check its code is "0";
//   3. write the document and the CMS into `work` and run `openssl cms -verify -binary
//      -content <document> -inform DER` under a private OPENSSL_CONF that loads the GOST
//      engine; throw an Error with openssl's output when it refuses.
// It returns a short note for the report line, or throws on a failed check.
export async function checkSignature({page, next, work, home, timeoutMs}) {
    void page, next, work, home, timeoutMs;
    return {pending: 'the signature check waits for the Crypto module to sign; nothing was signed or verified'};
}
