// A ground station for the system tests: node-mavlink on a UDP socket on localhost.
//
//   node gcs_peer.js <node_modules> [<port>]
//
// Binds 127.0.0.1:<port> (0 or none: any free port) and prints "port <n>". Then each
// line on standard input is one request, a JSON object:
//   {"send": "COMMAND_LONG", "to": <port>, "v": 1|2, "sys": 255, "comp": 190, "seq": <n>,
//    "fields": {"target_system": 1, "command": 400, "param1": 1, ...}}
// sends one frame (field names as on the wire) to 127.0.0.1:<to>, and prints "sent".
// Every good frame that arrives is printed as one JSON line:
//   {"v": 2, "sys": 1, "comp": 1, "seq": 5, "id": 0, "name": "HEARTBEAT", "len": 9,
//    "from": <port>, "fields": {...}, "payload": "<hex>"}
// ("payload" is the payload as it came, for values that JSON cannot carry, such as the
// bytes of an integer parameter that read as a float NaN)
// and "bytes <n>" lines count every byte that arrives (good frames or not).
'use strict';
const dgram = require('dgram');
const path = require('path');
const readline = require('readline');

const [modules, portArg] = process.argv.slice(2);
const mavlink = require(path.resolve(modules, 'node-mavlink'));
const { common, minimal, MavLinkProtocolV1, MavLinkProtocolV2 } = mavlink;
const REGISTRY = { ...minimal.REGISTRY, ...mavlink.standard.REGISTRY, ...common.REGISTRY };
const BY_NAME = {};
for (const clazz of Object.values(REGISTRY)) {
	BY_NAME[clazz.MSG_NAME] = clazz;
}

function plain(value) {
	if (typeof value === 'bigint') {
		return value.toString();
	}
	if (Array.isArray(value)) {
		return value.map(plain);
	}
	return value;
}

const socket = dgram.createSocket('udp4');
// One splitter per sender port, so that streams from two senders do not mix.
const splitters = new Map();

function splitterFor(port) {
	if (splitters.has(port)) {
		return splitters.get(port);
	}
	const splitter = new mavlink.MavLinkPacketSplitter();
	const parser = splitter.pipe(new mavlink.MavLinkPacketParser());
	parser.on('data', packet => {
		const h = packet.header;
		const clazz = REGISTRY[h.msgid];
		const line = {
			v: packet.protocol instanceof MavLinkProtocolV1 ? 1 : 2, sys: h.sysid, comp: h.compid, seq: h.seq,
			id: h.msgid, name: clazz ? clazz.MSG_NAME : null, len: h.payloadLength, from: port, fields: {},
			payload: packet.payload.toString('hex'),
		};
		if (clazz) {
			const data = packet.protocol.data(packet.payload, clazz);
			for (const f of clazz.FIELDS) {
				line.fields[f.source] = plain(data[f.name]);
			}
		}
		process.stdout.write(JSON.stringify(line) + '\n');
	});
	splitters.set(port, splitter);
	return splitter;
}

socket.on('message', (data, rinfo) => {
	process.stdout.write(`bytes ${data.length}\n`);
	splitterFor(rinfo.port).write(data);
});

socket.bind(Number(portArg || 0), '127.0.0.1', () => {
	process.stdout.write(`port ${socket.address().port}\n`);
	const rl = readline.createInterface({ input: process.stdin });
	rl.on('line', text => {
		const req = JSON.parse(text);
		const clazz = BY_NAME[req.send];
		if (!clazz) {
			process.stdout.write(`error unknown message ${req.send}\n`);
			return;
		}
		const msg = new clazz();
		for (const [source, value] of Object.entries(req.fields || {})) {
			const field = clazz.FIELDS.find(f => f.source === source);
			if (!field) {
				process.stdout.write(`error unknown field ${source}\n`);
				return;
			}
			msg[field.name] = field.type.startsWith('uint64') || field.type.startsWith('int64') ? BigInt(value) : value;
		}
		const Protocol = req.v === 1 ? MavLinkProtocolV1 : MavLinkProtocolV2;
		const frame = new Protocol(req.sys ?? 255, req.comp ?? 190).serialize(msg, req.seq ?? 0);
		socket.send(frame, req.to, '127.0.0.1', () => process.stdout.write('sent\n'));
	});
	rl.on('close', () => socket.close());
});
