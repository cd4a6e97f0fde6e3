// The wake: a host that declares claude/channel (or subscribes to qor://inbox) is told of new
// mail within a second, with who and how many and no body, and nothing is marked delivered by
// it; under a burst the cooldown holds announcements back and a trailing one tells the rest.
import assert from 'node:assert/strict';
import test from 'node:test';

import { connect, loadSdk, makeHome, runQor, spoolRows, until } from './harness.mjs';

const sdk = await loadSdk();
const CHANNEL = { experimental: { 'claude/channel': {} } };

// Every notification the client gets, with the time it came.
function recordNotifications(client) {
    const seen = [];
    client.fallbackNotificationHandler = async (notification) => {
        seen.push({ at: Date.now(), ...notification });
    };
    return seen;
}

test('a channel notification comes within 1 s of a message, names no body, marks nothing', async (t) => {
    const home = makeHome(t);
    const agent = await connect(t, sdk, home, 'woken', { capabilities: CHANNEL });
    const seen = recordNotifications(agent);
    const sent = Date.now();
    assert.equal(runQor(home, ['send', 'woken', '--from', 'carol', 'the secret body']).status, 0);
    await until(() => seen.length > 0, 1000 + 500, 'the channel notification');
    const [wake] = seen;
    assert.equal(wake.method, 'notifications/claude/channel');
    assert.ok(wake.at - sent <= 1000 + 500, `came after ${wake.at - sent} ms`);
    assert.match(wake.params.content, /1 new message .*carol/);
    assert.doesNotMatch(JSON.stringify(wake.params), /secret/);
    assert.deepEqual(wake.params.meta, { owl: 'woken', count: '1', from: 'carol', tool: 'inbox' });
    assert.deepEqual(spoolRows(home, 'woken').map((row) => row.delivered), [0]);
});

test('a client without the channel hears nothing; a subscriber gets a resource update', async (t) => {
    const home = makeHome(t);
    const plain = await connect(t, sdk, home, 'plain');
    const heard = recordNotifications(plain);
    const subscriber = await connect(t, sdk, home, 'subscriber');
    const updates = recordNotifications(subscriber);
    await subscriber.subscribeResource({ uri: 'qor://inbox' });
    runQor(home, ['send', 'plain', 'x']);
    runQor(home, ['send', 'subscriber', '--from', 'dave', 'y']);
    await until(() => updates.length > 0, 1500, 'the resource update');
    assert.deepEqual(updates.map((n) => [n.method, n.params.uri]), [['notifications/resources/updated', 'qor://inbox']]);
    const state = JSON.parse((await subscriber.readResource({ uri: 'qor://inbox' })).contents[0].text);
    assert.deepEqual(state.from, { dave: 1 });
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(heard, []);
});

test('a burst of 100: the cooldown holds, a trailing announcement tells the rest, none is lost', async (t) => {
    const home = makeHome(t);
    const cooldownMs = 1500;
    const agent = await connect(t, sdk, home, 'busy', { capabilities: CHANNEL, args: ['--cooldown', String(cooldownMs / 1000)] });
    const seen = recordNotifications(agent);
    const burster = await connect(t, sdk, home, 'burster', { args: ['--send-limit', '1000'] });
    const started = Date.now();
    for (let i = 0; i < 100; ++i) {
        const sent = await burster.callTool({ name: 'send', arguments: { to: 'busy', body: `m${i}` } });
        assert.equal(sent.isError, false);
    }
    const count = () => seen.reduce((sum, n) => sum + Number(n.params.meta.count), 0);
    await until(() => count() === 100, 100 * 1000, 'announcements of all 100 messages');
    const elapsed = Date.now() - started;
    // One announcement at most per cooldown, and the first at once.
    assert.ok(seen.length <= Math.ceil(elapsed / cooldownMs) + 1, `${seen.length} announcements in ${elapsed} ms`);
    for (let i = 1; i < seen.length; ++i) assert.ok(seen[i].at - seen[i - 1].at >= cooldownMs - 100, 'spaced by the cooldown');
    // No further announcement: nothing is told twice.
    await new Promise((resolve) => setTimeout(resolve, cooldownMs + 300));
    assert.equal(count(), 100);
    const read = await agent.callTool({ name: 'inbox', arguments: { limit: 100 } });
    assert.deepEqual(read.structuredContent.messages.map((m) => m.body), Array.from({ length: 100 }, (_, i) => `m${i}`));
});

test('a sender is announced at most --sender-cap times in a row while its mail goes unread', async (t) => {
    const home = makeHome(t);
    const agent = await connect(t, sdk, home, 'capped', { capabilities: CHANNEL, args: ['--cooldown', '0', '--sender-cap', '2'] });
    const seen = recordNotifications(agent);
    for (let i = 0; i < 4; ++i) {
        runQor(home, ['send', 'capped', '--from', 'pest', `p${i}`]);
        await new Promise((resolve) => setTimeout(resolve, 250));
    }
    await until(() => seen.length >= 2, 1500, 'two announcements');
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(seen.length, 2);
    // Reading starts the count again: the next message is announced.
    assert.equal((await agent.callTool({ name: 'inbox', arguments: {} })).structuredContent.messages.length, 4);
    runQor(home, ['send', 'capped', '--from', 'pest', 'after reading']);
    await until(() => seen.length === 3, 1500, 'the announcement after reading');
});
