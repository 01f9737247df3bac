// The checks of the browser test in which the browser goes while the host signs a large
// document by path: the page disconnects its port, or Chromium is killed. The host must stop
// inside the document and end soon after (at most a fifth of the time the whole signature
// takes here), commit nothing (the earlier signature file stays as it was, no new file) and
// leave no chunk-store folder.
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

// The share of the whole signing time within which a host whose browser has gone must end.
const ratio = 0.2;
const wantedSeconds = 8;
const smallest = 64 << 20;
const largest = 2 * 1024 ** 3;
const probeBytes = 64 << 20;

function writeDocument(file, bytes) {
    const block = Buffer.alloc(1 << 20);
    for (let i = 0; i < block.length; ++i) {
        block[i] = (i * 7919 + (i >> 8)) & 0xff;
    }
    const fd = fs.openSync(file, 'w');
    try {
        for (let left = bytes; left > 0; left -= block.length) {
            fs.writeSync(fd, block, 0, Math.min(left, block.length));
        }
    } finally {
        fs.closeSync(fd);
    }
}

// Every entry of the folder with its size and modification time, and the digest of signatures.
function folderState(folder) {
    const state = {};
    for (const name of fs.readdirSync(folder).sort()) {
        const file = path.join(folder, name);
        const info = fs.statSync(file);
        const digest = name.endsWith('.sig')
            ? createHash('sha256').update(fs.readFileSync(file)).digest('hex') : '';
        state[name] = `${info.size} ${info.mtimeMs} ${digest}`;
    }
    return JSON.stringify(state);
}

// Whether process `pid` has `file` open now.
function isOpen(pid, file) {
    let names;
    try {
        names = fs.readdirSync(`/proc/${pid}/fd`);
    } catch {
        return false;
    }
    return names.some(name => {
        try {
            return fs.readlinkSync(`/proc/${pid}/fd/${name}`) === file;
        } catch {
            return false; // The descriptor closed meanwhile.
        }
    });
}

// How many bytes process `pid` has read so far, by any call: the host reads documents at
// positions of its own, so a descriptor's offset does not tell how far it is.
function bytesRead(pid) {
    try {
        const found = /^rchar:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'));
        return found ? Number(found[1]) : 0;
    } catch {
        return 0;
    }
}

function parentOf(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

function signatureRequest(id, file, certificate) {
    return JSON.stringify({
        files: [{id: 'document', path: file}],
        certificate: {content: certificate, contentEncoding: 'base64'},
        type: 'detached',
    });
}

// Prepares a document large enough to take several seconds here and signs it whole once
// through the page; what the gone-browser checks need.
export async function prepareLargeDocument({page, next, work, prepared, timeoutMs}) {
    if (!prepared || prepared.error) {
        throw new Error(prepared ? prepared.error : 'the key was not set up');
    }
    const folder = path.join(work, 'large-document');
    fs.mkdirSync(folder, {recursive: true});
    const signWhole = async (id, file) => {
        const started = Date.now();
        await page.evaluate(([i, d]) => harness.send(request(i, 'signature', d, 'crypto')),
            [id, signatureRequest(id, file, prepared.certificate)]);
        const reply = await next();
        const took = (Date.now() - started) / 1000;
        if (!reply || reply.id !== id || reply.code !== '0') {
            throw new Error(`signing ${id}: ${reply ? `${reply.code} ${reply.error}` : 'no reply'}`);
        }
        return took;
    };
    const probe = path.join(folder, 'probe.bin');
    writeDocument(probe, probeBytes);
    const rate = probeBytes / Math.max(await signWhole('probe', probe), 0.05);
    fs.rmSync(probe);
    fs.rmSync(`${probe}.sig`, {force: true});
    const bytes = Math.floor(Math.min(Math.max(rate * wantedSeconds, smallest), largest));
    const file = path.join(folder, 'large.bin');
    writeDocument(file, bytes);
    const wholeSeconds = await signWhole('whole', file);
    if (!fs.existsSync(`${file}.sig`)) {
        throw new Error('the whole signature made no file');
    }
    return {folder, file, bytes, wholeSeconds, certificate: prepared.certificate};
}

// Starts the large signature, and once the host reads inside the document lets the browser go
// with `leave(hostPid)`; checks how the host ends and what it leaves.
export async function checkGoneWhileSigning({page, large, hostProcesses, program, home, until,
    leave, timeoutMs}) {
    const before = folderState(large.folder);
    const [host] = hostProcesses(program);
    if (!host) {
        throw new Error('no host runs');
    }
    const start = bytesRead(host.pid);
    await page.evaluate(d => harness.send(request('gone', 'signature', d, 'crypto')),
        signatureRequest('gone', large.file, large.certificate));
    const inside = await until(() => {
        const read = bytesRead(host.pid) - start;
        return isOpen(host.pid, large.file) && read > large.bytes / 20 && read < large.bytes / 2;
    }, timeoutMs);
    if (!inside) {
        throw new Error('the host never read inside the document');
    }
    const left = Date.now();
    await leave(host.pid);
    const ended = await until(() => !hostProcesses(program).some(p => p.pid === host.pid),
        timeoutMs);
    const took = (Date.now() - left) / 1000;
    if (!ended) {
        throw new Error(`the host ${host.pid} still runs`);
    }
    const bound = ratio * large.wholeSeconds;
    if (took > bound) {
        throw new Error(`the host took ${took.toFixed(2)} s to end, more than ${bound.toFixed(2)} s`);
    }
    if (folderState(large.folder) !== before) {
        throw new Error(`the folder changed: ${folderState(large.folder)}`);
    }
    const store = path.join(home, '.cache', 'orvalen-plugin', 'tmp', 'orvalen.plugin', String(host.pid));
    if (fs.existsSync(store)) {
        throw new Error(`the chunk-store folder ${store} is left`);
    }
    return `${Math.round(large.bytes / 2 ** 20)} MiB signed whole in ${large.wholeSeconds.toFixed(2)} s; `
        + `the host ended ${took.toFixed(2)} s after the browser went`;
}

export {parentOf};
