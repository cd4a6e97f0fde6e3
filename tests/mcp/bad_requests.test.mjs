// Requests that are not what they should be, each answered as JSON-RPC 2.0 and MCP say, and
// the server still answering a ping after every one of them.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadSdk, makeHome, RawServer } from './harness.mjs';

await loadSdk();

const MIB = 1024 * 1024;
const call = (id, name, args) => JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, ...(args === undefined ? {} : { arguments: args }) } });

// [what, the line, the error code expected (or 'tool error' for a tool result with isError), the id expected]
const CASES = [
    ['text that is not JSON', 'not json', -32700, null],
    ['bytes that are not UTF-8', Buffer.from([0x7b, 0xff, 0xfe, 0x7d]), -32700, null],
    ['invalid UTF-8 inside a string', Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":3,"method":"p'), Buffer.from([0xc3, 0x28]), Buffer.from('"}')]), -32700, null],
    ['a batch', JSON.stringify([{ jsonrpc: '2.0', id: 4, method: 'ping' }]), -32600, null],
    ['a number', '42', -32600, null],
    ['no jsonrpc member', JSON.stringify({ id: 6, method: 'ping' }), -32600, 6],
    ['an id and nothing else', JSON.stringify({ jsonrpc: '2.0', id: 7 }), -32600, 7],
    ['a method that is no string', JSON.stringify({ jsonrpc: '2.0', id: 8, method: 5 }), -32600, 8],
    ['an id that is an object', JSON.stringify({ jsonrpc: '2.0', id: { a: 1 }, method: 'ping' }), -32600, null],
    ['params that are an array', JSON.stringify({ jsonrpc: '2.0', id: 10, method: 'ping', params: [1] }), -32600, 10],
    ['an unknown method', JSON.stringify({ jsonrpc: '2.0', id: 11, method: 'no/such' }), -32601, 11],
    ['server/discover', JSON.stringify({ jsonrpc: '2.0', id: 12, method: 'server/discover' }), -32601, 12],
    ['a second initialize', JSON.stringify({ jsonrpc: '2.0', id: 13, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'x', version: '1' } } }), -32600, 13],
    ['an unknown tool', call(14, 'no_such_tool', {}), -32602, 14],
    ['a call without a tool name', JSON.stringify({ jsonrpc: '2.0', id: 15, method: 'tools/call', params: {} }), -32602, 15],
    ['send without arguments', call(16, 'send'), 'tool error', 16],
    ['send to a number', call(17, 'send', { to: 5, body: 'x' }), 'tool error', 17],
    ['send with body and body_base64', call(18, 'send', { to: 'a', body: 'x', body_base64: 'eA==' }), 'tool error', 18],
    ['send with base64 that is none', call(19, 'send', { to: 'a', body_base64: '!!' }), 'tool error', 19],
    ['send to an unsafe id', call(20, 'send', { to: '../x', body: 'x' }), 'tool error', 20],
    ['inbox with a limit of 0', call(21, 'inbox', { limit: 0 }), 'tool error', 21],
    ['inbox with an unknown argument', call(22, 'inbox', { lmit: 3 }), 'tool error', 22],
    ['ack without ids', call(23, 'ack', {}), 'tool error', 23],
    ['ack of a text id', call(24, 'ack', { ids: ['x'] }), 'tool error', 24],
    ['wait past 50 s', call(25, 'wait', { seconds: 51 }), 'tool error', 25],
    ['arguments that are no object', call(26, 'agents', [1]), 'tool error', 26],
    ['a line of 64 MiB that is not JSON', 'x'.repeat(64 * MIB), -32700, null],
];

test('each bad request gets its answer, and the server goes on', async (t) => {
    const home = makeHome(t);
    const server = new RawServer(t, home, 'strict');
    await server.initialize();
    let ping = 1000;
    for (const [what, line, expected, id] of CASES) {
        server.send(line);
        const answer = await server.next();
        assert.equal(answer.jsonrpc, '2.0', what);
        assert.deepEqual(answer.id, id, what);
        if (expected === 'tool error') {
            assert.equal(answer.result.isError, true, what);
            assert.ok(answer.result.content[0].text.length > 0, what);
        } else {
            assert.equal(answer.error.code, expected, `${what}: ${JSON.stringify(answer)}`);
            assert.equal(typeof answer.error.message, 'string', what);
        }
        const pong = await server.request(++ping, 'ping');
        assert.deepEqual(pong.result, {}, `ping after ${what}`);
    }
    // A notification nobody knows gets no answer: the next line is the ping's.
    server.send({ jsonrpc: '2.0', method: 'notifications/no_such' });
    assert.deepEqual((await server.request(++ping, 'ping')).id, ping);
    // A valid request of 64 MiB is answered.
    const big = await server.request(++ping, 'ping', { padding: 'y'.repeat(64 * MIB) });
    assert.deepEqual(big.result, {});
});

test('before initialize only ping is answered; then initialize goes as usual', async (t) => {
    const home = makeHome(t);
    const server = new RawServer(t, home, 'early');
    const early = await server.request(1, 'tools/list');
    assert.equal(early.error.code, -32600);
    assert.deepEqual((await server.request(2, 'ping')).result, {});
    assert.equal((await server.initialize()).result.protocolVersion, '2025-11-25');
    assert.equal((await server.request(3, 'tools/list')).result.tools.length, 5);
});
