// The host where it lives: Debian's Chromium, driven by Playwright, loads the test extension,
// starts the built `plugin` through its native-messaging manifest and talks to it.
//
//   node run.mjs --plugin <built plugin> --host-name <host name> --artefacts <folder>
//                [--chromium /usr/bin/chromium]
//
// Prints one line per check; exits 1 when any check failed, keeping the host's logs and the
// browser's output in the artefacts folder.
import {createHash, generateKeyPairSync} from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {checkGoneWhileSigning, parentOf, prepareLargeDocument} from './gone_browser.mjs';
import {checkSignature, prepareSignature} from './signature_check.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const timeoutMs = 60_000;

function options() {
    const values = {chromium: '/usr/bin/chromium'};
    const args = process.argv.slice(2);
    for (let i = 0; i < args.length; i += 2) {
        if (!args[i].startsWith('--') || i + 1 >= args.length) {
            throw new Error(`bad argument ${args[i]}`);
        }
        values[args[i].slice(2)] = args[i + 1];
    }
    for (const name of ['plugin', 'host-name', 'artefacts']) {
        if (!values[name]) {
            throw new Error(`--${name} is required`);
        }
    }
    return values;
}

// Chromium's id of an extension: the first 16 bytes of the SHA-256 of its public key (DER),
// each hex digit written as a letter from "a" to "p".
function extensionId(publicKeyDer) {
    const hex = createHash('sha256').update(publicKeyDer).digest('hex').slice(0, 32);
    return [...hex].map(digit => String.fromCharCode(97 + parseInt(digit, 16))).join('');
}

function idOfExtensionFolder(folder) {
    const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'manifest.json'), 'utf8'));
    return extensionId(Buffer.from(manifest.key, 'base64'));
}

// A copy of the test extension under a key made for this run, so that its id is not the one
// the host manifest allows. Its private key is dropped at once.
function makeStrangerExtension(folder) {
    fs.cpSync(path.join(here, 'extension'), folder, {recursive: true});
    const {publicKey} = generateKeyPairSync('rsa', {modulusLength: 2048});
    const der = publicKey.export({type: 'spki', format: 'der'});
    const manifestFile = path.join(folder, 'manifest.json');
    const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    manifest.key = der.toString('base64');
    manifest.name += ' (not allowed)';
    fs.writeFileSync(manifestFile, JSON.stringify(manifest, null, 2));
    return extensionId(der);
}

// The program, its shipped files and its modules in a private folder, so the host writes its
// data beside it and the test can tell its processes by their executable.
function copyHostTree(builtProgram, folder) {
    const built = path.dirname(builtProgram);
    fs.mkdirSync(folder, {recursive: true});
    for (const file of ['plugin', 'config.json', 'style.css']) {
        fs.copyFileSync(path.join(built, file), path.join(folder, file));
    }
    fs.chmodSync(path.join(folder, 'plugin'), 0o755);
    // The host finds its own libraries beside it ($ORIGIN), as in the installation.
    for (const file of fs.readdirSync(built)) {
        if (/^lib.*\.so(\.|$)/.test(file)) {
            fs.copyFileSync(path.join(built, file), path.join(folder, file));
        }
    }
    fs.cpSync(path.join(built, 'modules'), path.join(folder, 'modules'), {recursive: true});
    return path.join(folder, 'plugin');
}

function writeHostManifest(profile, hostName, program, allowedId) {
    const folder = path.join(profile, 'NativeMessagingHosts');
    fs.mkdirSync(folder, {recursive: true});
    const manifest = {
        name: hostName,
        description: 'Signing host',
        path: program,
        type: 'stdio',
        allowed_origins: [`chrome-extension://${allowedId}/`],
    };
    fs.writeFileSync(path.join(folder, `${hostName}.json`), JSON.stringify(manifest, null, 2));
}

function readLink(file) {
    try {
        return fs.readlinkSync(file);
    } catch {
        return null;
    }
}

// Running processes of `program`: pid, parent's executable and arguments.
function hostProcesses(program) {
    const found = [];
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry) || readLink(`/proc/${entry}/exe`) !== program) {
            continue;
        }
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
            const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            if (fields[0] === 'Z') {
                continue;
            }
            const parent = fields[1];
            const args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
            found.push({pid: Number(entry), parentExe: readLink(`/proc/${parent}/exe`), args});
        } catch {
            // The process ended while being read.
        }
    }
    return found;
}

async function until(condition, limitMs) {
    const deadline = Date.now() + limitMs;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Date.now() >= deadline) {
            return false;
        }
        await new Promise(resolve => setTimeout(resolve, 100));
    }
}

// Log files under `folder` (the host writes them into a "logs" folder of its data directory).
function logFiles(folder, skip) {
    const found = [];
    const walk = dir => {
        for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
            const full = path.join(dir, entry.name);
            if (full === skip) {
                continue;
            }
            if (entry.isDirectory()) {
                walk(full);
            } else if (path.basename(dir) === 'logs') {
                found.push(full);
            }
        }
    };
    walk(folder);
    return found;
}

class Checks {
    constructor() {
        this.failed = [];
    }

    async run(name, body) {
        try {
            const note = await body();
            console.log(`ok - ${name}${note ? ` (${note})` : ''}`);
        } catch (error) {
            this.failed.push(name);
            console.log(`not ok - ${name}: ${error && error.message ? error.message : error}`);
        }
    }
}

function expect(condition, text) {
    if (!condition) {
        throw new Error(text);
    }
}

// Playwright reports the browser's standard output and error (the host's error stream goes
// there too) on its debug channel, which writes to this process's standard error; they are
// kept for the artefacts instead of being printed.
const browserOutput = [];
function captureBrowserOutput() {
    process.env.DEBUG = 'pw:browser';
    process.env.DEBUG_COLORS = '0';
    const write = process.stderr.write.bind(process.stderr);
    process.stderr.write = (chunk, encoding, done) => {
        const text = typeof chunk === 'string' ? chunk : Buffer.from(chunk).toString('utf8');
        if (!/^\S+ pw:browser /.test(text)) {
            return write(chunk, encoding, done);
        }
        browserOutput.push(text);
        if (typeof encoding === 'function') {
            encoding();
        } else if (typeof done === 'function') {
            done();
        }
        return true;
    };
}

async function loadPlaywright() {
    captureBrowserOutput();
    try {
        return (await import('playwright-core')).chromium;
    } catch (error) {
        console.log(
            'not ok - playwright-core is not installed in tests/browser '
            + `(run "npm ci" there, as scripts/install-deps.sh does; it needs the npm registry): ${error.message}`);
        return null;
    }
}

async function main() {
    const settings = options();
    const chromium = await loadPlaywright();
    if (!chromium) {
        return 1;
    }
    if (!fs.existsSync(settings.chromium)) {
        console.log(`not ok - no Chromium at ${settings.chromium} (scripts/install-deps.sh installs it)`);
        return 1;
    }

    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'browser-test-'));
    const home = path.join(work, 'home');
    const runtime = path.join(work, 'runtime');
    const tmp = path.join(work, 'tmp');
    const profile = path.join(work, 'profile');
    for (const dir of [home, runtime, tmp, profile]) {
        fs.mkdirSync(dir, {recursive: true, mode: 0o700});
    }
    const program = copyHostTree(path.resolve(settings.plugin), path.join(work, 'host'));
    const extension = path.join(here, 'extension');
    const allowedId = idOfExtensionFolder(extension);
    const stranger = path.join(work, 'stranger-extension');
    const strangerId = makeStrangerExtension(stranger);
    writeHostManifest(profile, settings['host-name'], program, allowedId);
    const prepared = prepareSignature({plugin: path.resolve(settings.plugin), work, home});

    // The browser's environment is what the host inherits: a private home, no display (the
    // host then answers dialogs as cancelled by itself).
    const env = {
        PATH: process.env.PATH || '/usr/bin:/bin',
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, '.config'),
        XDG_DATA_HOME: path.join(home, '.local', 'share'),
        XDG_CACHE_HOME: path.join(home, '.cache'),
        XDG_RUNTIME_DIR: runtime,
        TMPDIR: tmp,
        TZ: 'UTC',
        LANG: 'C.UTF-8',
    };
    const checks = new Checks();
    let context = null;
    try {
        context = await chromium.launchPersistentContext(profile, {
            executablePath: settings.chromium,
            // Chromium has only the new headless mode now; it runs extensions.
            headless: true,
            // The sandbox cannot start as root, which is how CI runs.
            chromiumSandbox: process.getuid() !== 0,
            ignoreDefaultArgs: ['--disable-extensions'],
            args: [
                `--disable-extensions-except=${extension},${stranger}`,
                `--load-extension=${extension},${stranger}`,
                '--disable-gpu',
                '--disable-dev-shm-usage',
                '--enable-logging=stderr',
            ],
            env,
            timeout: timeoutMs,
        });
        context.setDefaultTimeout(timeoutMs);
        await runChecks(checks, context, {
            settings, program, allowedId, strangerId, work, profile, prepared, home,
        });
    } catch (error) {
        checks.failed.push('browser start');
        console.log(`not ok - browser start: ${error.message}`);
    } finally {
        if (context) {
            await context.close().catch(() => {});
        }
    }

    const artefacts = path.resolve(settings.artefacts);
    fs.rmSync(artefacts, {recursive: true, force: true});
    if (checks.failed.length) {
        fs.mkdirSync(artefacts, {recursive: true});
        fs.writeFileSync(path.join(artefacts, 'browser-output.txt'), browserOutput.join(''));
        for (const file of logFiles(work, profile)) {
            fs.copyFileSync(file, path.join(artefacts, `host-${path.basename(file)}`));
        }
        console.log(`failed: ${checks.failed.join(', ')}; the host's logs and the browser's output are in ${artefacts}`);
    }
    fs.rmSync(work, {recursive: true, force: true});
    return checks.failed.length ? 1 : 0;
}

async function openHarness(context, id) {
    const page = await context.newPage();
    await page.goto(`chrome-extension://${id}/harness.html`);
    await page.waitForFunction(() => typeof globalThis.harness === 'object');
    return page;
}

async function runChecks(checks, context, run) {
    const {settings, program, allowedId, strangerId, work, profile} = run;
    const hostName = settings['host-name'];

    await checks.run('an extension whose id is not allowed cannot start the host', async () => {
        const page = await openHarness(context, strangerId);
        const outcome = await page.evaluate(async ({name, limit}) => {
            harness.connect(name);
            const message = await harness.next(limit);
            return {message, disconnected: harness.disconnected};
        }, {name: hostName, limit: timeoutMs});
        expect(!outcome.message, `got a message: ${JSON.stringify(outcome.message)}`);
        expect(outcome.disconnected, 'the port stayed open');
        expect(/forbidden/i.test(outcome.disconnected.error),
            `disconnected with "${outcome.disconnected.error}"`);
        expect(hostProcesses(program).length === 0, 'a host process runs');
        expect(logFiles(work, profile).length === 0, 'the host wrote a log, so it was started');
        await page.close();
        return outcome.disconnected.error;
    });

    const page = await openHarness(context, allowedId);
    const next = () => page.evaluate(limit => harness.next(limit), timeoutMs);
    const echo = async (id, data) => {
        await page.evaluate(([i, d]) => harness.send(request(i, 'echo', d)), [id, data]);
        return next();
    };

    // Connects a new port; the host's start-up frames are checked and dropped.
    const startHost = async () => {
        await page.evaluate(name => harness.connect(name), hostName);
        const methods = [];
        for (let i = 0; i < 3; ++i) {
            const message = await next();
            expect(message, `only ${methods.join(', ') || 'nothing'} arrived`);
            methods.push(message.method.type);
            if (message.method.type === 'handshake') {
                expect(/^[\x21-\x7e]{16}$/.test(message.method.result),
                    `handshake text "${message.method.result}"`);
            }
        }
        expect(methods.join() === 'style,handshake,style', `start-up frames ${methods.join(', ')}`);
    };
    const noHostLeft = async () => {
        const gone = await until(() => hostProcesses(program).length === 0, timeoutMs);
        expect(gone, `host processes left: ${hostProcesses(program).map(p => p.pid).join(', ')}`);
    };

    await checks.run('Chromium starts the host, which sends style, handshake, style', async () => {
        await startHost();
        const processes = hostProcesses(program);
        expect(processes.length === 1, `${processes.length} host processes`);
        const [host] = processes;
        expect(/chrom/.test(host.parentExe || ''), `the host's parent is ${host.parentExe}`);
        expect(host.args.includes(`chrome-extension://${allowedId}/`),
            `the host's arguments are ${JSON.stringify(host.args.slice(1))}`);
        return `pid ${host.pid}, parent ${host.parentExe}`;
    });

    await checks.run('an echo of Cyrillic text comes back equal', async () => {
        const text = 'Проверка связи: съешь же ещё этих мягких французских булок, да выпей чаю — «ёЁ»';
        const reply = await echo('cyrillic', text);
        expect(reply, 'no reply');
        expect(reply.id === 'cyrillic' && reply.code === '0', `reply ${reply.id} code ${reply.code}`);
        expect(reply.method.result === text, `result "${reply.method.result}"`);
    });

    await checks.run('an echo of about 9 MiB of escaping text comes back whole in chunks', async () => {
        const outcome = await page.evaluate(([bytes, limit]) => harness.largeEcho('large', bytes, limit),
            [9 * 1024 * 1024, timeoutMs]);
        expect(!outcome.disconnected, `the port disconnected: ${JSON.stringify(outcome.disconnected)}`);
        const {reply, frames} = outcome;
        expect(reply, 'no reply');
        expect(!reply.joinError, reply.joinError);
        expect(reply.code === '0', `code ${reply.code}`);
        expect(reply.joinedFrom > 1, 'the reply was not chunked');
        expect(frames.length === reply.joinedFrom, `${frames.length} frames for ${reply.joinedFrom} chunks`);
        expect(frames.every(frame => frame.bytes <= 1024 * 1024),
            `frame sizes ${frames.map(frame => frame.bytes).join(', ')}`);
        expect(reply.equal, `the joined result (${reply.resultBytes} bytes) differs from the ${outcome.dataBytes} sent`);
        const largest = Math.max(...frames.map(frame => frame.bytes));
        return `${outcome.escapedBytes} bytes of escaped text, ${frames.length} chunks, largest ${largest} bytes`;
    });

    await checks.run('an echo whose reply would pass 10485760 bytes answers 20023', async () => {
        const reply = await page.evaluate(async limit => {
            harness.send(request('too-large', 'echo', 'ж'.repeat(5242880)));
            const message = await harness.next(limit);
            return message && {id: message.id, code: message.code, resultBytes: message.method.result.length};
        }, timeoutMs);
        expect(reply, 'no reply');
        expect(reply.id === 'too-large' && reply.code === '20023', `reply ${reply.id} code ${reply.code}`);
        expect(reply.resultBytes === 0, `a result of ${reply.resultBytes} characters came back`);
    });

    await checks.run('what a page can send that is no request gets an error reply or none, and the host goes on',
        async () => {
            // Each is built in the page; the large ones never cross over to the test.
            const badInputs = [
                '4242', 'true', 'null', '"a string"', '[1, 2, 3]', '{"a": 1}',
                '{"id": 5}',
                '{"id": "bad-data", "module": {"type": "system", "version": "1"}, "method": {"type": "echo", "data": 7}}',
                '{"id": "bad-module", "module": {"type": "no-such-module", "version": "1"}, "method": {"type": "x", "data": "", "result": ""}, "meta": {"format": {"type": "message", "version": "1.0.0.0"}, "content": {"type": "", "charset": "", "transferEncoding": ""}}}',
                '{"id": "bad-chunks", "module": {"type": "system", "version": "1"}, "method": {"type": "echo", "data": "x", "result": ""}, "meta": {"format": {"type": "message", "version": "1.0.0.0"}, "content": {"type": "", "charset": "", "transferEncoding": ""}, "chunk": "../..", "chunks": "2"}}',
                '"ю".repeat(8 * 1024 * 1024)',
                '({id: "ю".repeat(4 * 1024 * 1024)})',
            ];
            const notes = [];
            for (const [index, source] of badInputs.entries()) {
                const id = `after-${index}`;
                const seen = await page.evaluate(async ([code, afterId, limit]) => {
                    // eslint-disable-next-line no-eval
                    harness.send((0, eval)(`(${code})`));
                    harness.send(request(afterId, 'echo', afterId));
                    const between = [];
                    for (;;) {
                        const message = await harness.next(limit);
                        if (!message) {
                            return {between, answered: false, disconnected: harness.disconnected};
                        }
                        if (message.id === afterId) {
                            return {between, answered: message.method.result === afterId};
                        }
                        between.push({id: message.id, code: message.code, error: message.error});
                    }
                }, [source, id, timeoutMs]);
                const shown = source.length > 60 ? `${source.slice(0, 57)}...` : source;
                expect(seen.answered, `after ${shown} the next echo was not answered `
                    + `(${JSON.stringify(seen.disconnected || {})})`);
                for (const reply of seen.between) {
                    expect(reply.code && reply.code !== '0' || reply.error,
                        `after ${shown} a reply without an error came: ${JSON.stringify(reply)}`);
                }
                notes.push(seen.between.length ? seen.between.map(reply => reply.code).join('/') : '-');
            }
            return `error codes per input: ${notes.join(' ')}`;
        });

    await checks.run('a detached signature made without the dialog verifies with openssl', async () => {
        return checkSignature({page, next, work, prepared: run.prepared, timeoutMs});
    });

    let large = null;
    await checks.run('a large document signed by path through the page', async () => {
        large = await prepareLargeDocument({page, next, work, prepared: run.prepared, timeoutMs});
        return `${Math.round(large.bytes / 2 ** 20)} MiB in ${large.wholeSeconds.toFixed(2)} s`;
    });
    const goneWhileSigning = leave => checkGoneWhileSigning({
        page, large, hostProcesses, program, home: run.home, until, leave, timeoutMs,
    });

    await checks.run('a page that disconnects its port mid-signature: the host ends soon, commits nothing',
        async () => {
            expect(large, 'no large document');
            const note = await goneWhileSigning(() => page.evaluate(() => harness.port.disconnect()));
            await startHost();
            return note;
        });

    // A frame of 2 bytes or less is how the transport learns that the conversation is over.
    await checks.run('a value of 2 bytes of JSON or less ends the host cleanly, and a new port starts another',
        async () => {
            for (const source of ['{}', '[]', '""', '42']) {
                const outcome = await page.evaluate(async ([code, limit]) => {
                    harness.send(JSON.parse(code));
                    const message = await harness.next(limit);
                    return {message, disconnected: await harness.disconnection(limit)};
                }, [source, timeoutMs]);
                expect(!outcome.message, `after ${source} a reply came: ${JSON.stringify(outcome.message)}`);
                expect(outcome.disconnected, `after ${source} the port stayed open`);
                await noHostLeft();
                await startHost();
            }
        });

    await checks.run('close gets no reply, the port disconnects and no host process is left', async () => {
        const outcome = await page.evaluate(async limit => {
            harness.send(request('close', 'close'));
            const message = await harness.next(limit);
            return {message, disconnected: await harness.disconnection(limit)};
        }, timeoutMs);
        expect(!outcome.message, `a reply came: ${JSON.stringify(outcome.message)}`);
        expect(outcome.disconnected, 'the port stayed open');
        await noHostLeft();
        return outcome.disconnected.error;
    });

    // The last check: the browser does not survive it.
    await checks.run('Chromium killed mid-signature: the host ends soon, commits nothing', async () => {
        expect(large, 'no large document');
        await startHost();
        return goneWhileSigning(pid => process.kill(parentOf(pid), 'SIGKILL'));
    });
}

process.exitCode = await main().catch(error => {
    console.log(`not ok - browser test: ${error.stack || error}`);
    return 1;
});
