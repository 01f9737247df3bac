// The page side of the browser test: connects to the signing host, sends what the test asks,
// joins chunked replies and hands whole messages to the test one at a time.
'use strict';

const utf8 = new TextEncoder();

function byteLength(text) {
    return utf8.encode(text).length;
}

// Text of at least `bytes` UTF-8 bytes with Cyrillic letters, quotes and backslashes, so the
// host's reply grows by JSON escaping.
function makeText(bytes) {
    const piece = 'Подпись "документа" C:\\Документы\\договор №42; ';
    const count = Math.ceil(bytes / byteLength(piece));
    return piece.repeat(count);
}

function request(id, method, data = '', module = 'system') {
    return {
        id,
        module: {type: module, version: '1.0.0.0'},
        method: {type: method, data, result: ''},
        meta: {
            format: {type: 'message', version: '1.0.0.0'},
            content: {type: 'application/json', charset: 'utf8', transferEncoding: ''},
        },
    };
}

const harness = {
    port: null,
    // Whole messages not yet taken by the test.
    queue: [],
    waiter: null,
    disconnected: null,
    // Chunks of replies not yet complete, by id.
    partial: new Map(),
    // One record per message the browser delivered, chunks included.
    frames: [],

    // Opens a new port (and with it a new host process); what the last one left is dropped.
    connect(hostName) {
        this.queue = [];
        this.partial.clear();
        this.disconnected = null;
        this.port = chrome.runtime.connectNative(hostName);
        this.port.onMessage.addListener(message => this.receive(message));
        this.port.onDisconnect.addListener(() => {
            const error = chrome.runtime.lastError;
            this.disconnected = {error: error ? error.message : ''};
            this.wake();
        });
    },

    wake() {
        if (this.waiter) {
            const waiter = this.waiter;
            this.waiter = null;
            waiter();
        }
    },

    deliver(message) {
        this.queue.push(message);
        this.wake();
    },

    receive(message) {
        const meta = message.meta || {};
        this.frames.push({
            id: message.id,
            chunk: meta.chunk || '',
            chunks: meta.chunks || '',
            bytes: byteLength(JSON.stringify(message)),
        });
        const chunks = Number(meta.chunks || '1');
        if (!(chunks > 1)) {
            this.deliver(message);
            return;
        }
        // Chunks of one reply share its id; only the result is cut, in chunk order.
        let parts = this.partial.get(message.id);
        if (!parts) {
            parts = new Map();
            this.partial.set(message.id, parts);
        }
        parts.set(Number(meta.chunk), message);
        if (parts.size < chunks) {
            return;
        }
        this.partial.delete(message.id);
        let result = '';
        for (let i = 1; i <= chunks; ++i) {
            const part = parts.get(i);
            if (!part) {
                this.deliver({joinError: `chunk ${i} of ${chunks} missing`, id: message.id});
                return;
            }
            result += part.method.result;
        }
        const joined = structuredClone(parts.get(chunks));
        joined.method.result = result;
        joined.meta.chunk = '';
        joined.meta.chunks = '';
        joined.joinedFrom = chunks;
        this.deliver(joined);
    },

    send(value) {
        this.port.postMessage(value);
    },

    // The next whole message, or null when the port disconnected or `timeoutMs` passed first.
    async next(timeoutMs) {
        const deadline = Date.now() + timeoutMs;
        while (this.queue.length === 0 && !this.disconnected) {
            const left = deadline - Date.now();
            if (left <= 0) {
                return null;
            }
            await new Promise(resolve => {
                const timer = setTimeout(resolve, left);
                this.waiter = () => {
                    clearTimeout(timer);
                    resolve();
                };
            });
        }
        return this.queue.length ? this.queue.shift() : null;
    },

    // Waits for the port to disconnect; true when it did within `timeoutMs`.
    async disconnection(timeoutMs) {
        const deadline = Date.now() + timeoutMs;
        while (!this.disconnected && Date.now() < deadline) {
            await new Promise(resolve => {
                const timer = setTimeout(resolve, deadline - Date.now());
                this.waiter = () => {
                    clearTimeout(timer);
                    resolve();
                };
            });
        }
        return this.disconnected;
    },

    // Sends an echo of `bytes` bytes of escaping text and reports how the reply came back,
    // so the large texts never cross over to the test.
    async largeEcho(id, bytes, timeoutMs) {
        const data = makeText(bytes);
        const firstFrame = this.frames.length;
        this.send(request(id, 'echo', data));
        const reply = await this.next(timeoutMs);
        const frames = this.frames.slice(firstFrame);
        return {
            dataBytes: byteLength(data),
            escapedBytes: byteLength(JSON.stringify(data)),
            reply: reply && {
                id: reply.id,
                code: reply.code,
                joinError: reply.joinError,
                joinedFrom: reply.joinedFrom || 1,
                resultBytes: byteLength(reply.method ? reply.method.result : ''),
                equal: reply.method ? reply.method.result === data : false,
            },
            frames,
            disconnected: this.disconnected,
        };
    },
};

globalThis.harness = harness;
globalThis.request = request;
globalThis.makeText = makeText;
